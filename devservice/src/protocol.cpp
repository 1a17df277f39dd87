/*
 * Wraps answers in envelopes, builds and checks request signatures, judges e-mail codes and
 * normalises text. The functions keep no state: the stored code and the current time come in as
 * arguments, so loading, saving and reading the clock belong to the caller. Refusals are returned
 * as an ApiError or a CodeVerdict, not thrown. checkSignature and checkCode rebuild the expected
 * hash with requestSignature and hashCode, so a change to either hash changes what is accepted.
 */
#include "protocol.h"

#include <algorithm>
#include <cctype>

#include "crypto.h"

namespace velmora::devservice {

Json makeEnvelope(EnvelopeStyle style, int code, std::string_view message, Json data) {
  Json env = Json::object();
  // Only kOk (-1) is translated, to 0 or 200; other codes go out unchanged in both styles.
  if (style == EnvelopeStyle::ErrCode) {
    env["errCode"] = code == kOk ? 0 : code;
    env["msg"] = std::string(message);
  } else {
    env["code"] = code == kOk ? 200 : code;
    env["message"] = std::string(message);
  }
  env["data"] = std::move(data);
  return env;
}

std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string requestSignature(std::string_view appKey, std::string_view deviceId,
                             std::string_view platform, std::string_view timestamp,
                             std::string_view secret) {
  std::string material;
  // The parts are joined without separators, so the signing side must use the same order and the
  // exact header text, timestamp included.
  material.append(appKey).append(deviceId).append(platform).append(timestamp).append(secret);
  return crypto::md5Hex(material);
}

std::optional<ApiError> checkSignature(const SignedHeaders& h, std::string_view appKey,
                                       std::string_view secret, std::int64_t nowMs) {
  if (h.appKey.empty() || !crypto::constantTimeEqual(h.appKey, appKey)) {
    return ApiError{err::kBadAppKey, 403, "unknown app key"};
  }
  // At most 15 digits and no sign, which keeps the value below 10^15 so that std::stoll cannot
  // overflow or throw.
  if (h.timestamp.empty() || h.timestamp.size() > 15 ||
      !std::all_of(h.timestamp.begin(), h.timestamp.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return ApiError{err::kBadTimestamp, 403, "X-App-Ts must be milliseconds since the epoch"};
  }
  const std::int64_t ts = std::stoll(h.timestamp);
  // Both edges are inside the window: a timestamp exactly 300000 ms old or ahead still passes.
  if (ts < nowMs - kSignatureWindowMs || ts > nowMs + kSignatureWindowMs) {
    return ApiError{err::kBadTimestamp, 403, "request timestamp outside the allowed window"};
  }
  if (h.deviceId.empty()) {
    return ApiError{err::kBadSignature, 403, "missing X-App-Device-Id"};
  }
  std::string given = h.signature;
  // Lower-casing lets a client send its hex digits in either case, since the comparison is byte by
  // byte.
  std::transform(given.begin(), given.end(), given.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string expected =
      requestSignature(appKey, h.deviceId, h.platform, h.timestamp, secret);
  if (!crypto::constantTimeEqual(given, expected)) {
    return ApiError{err::kBadSignature, 403, "request signature does not match"};
  }
  return std::nullopt;
}

std::string customerServiceSign(std::string_view uid, std::string_view ts,
                                std::string_view secret) {
  std::string material;
  material.append(uid).append(ts).append(secret);
  return crypto::md5Hex(material);
}

// With a code sent at 1000000 and now at 1015000, readyAt is 1060000 and 45000 is left. If now is
// 900000, before the sending time, the answer is capped at 60000 instead of 160000.
std::int64_t codeCooldownLeftMs(const std::optional<StoredCode>& last, std::int64_t nowMs) {
  if (!last) return 0;
  const std::int64_t readyAt = last->sentAtMs + kCodeCooldownMs;
  // A clock that went backwards must not lock an address out for long.
  if (nowMs < last->sentAtMs) return kCodeCooldownMs;
  return readyAt > nowMs ? readyAt - nowMs : 0;
}

// Binds the code to its address, so the address must have the same spelling when the code is
// stored and when it is checked.
std::string hashCode(std::string_view email, std::string_view code) {
  std::string material;
  material.append(email).append(":").append(code);
  return crypto::sha256Hex(material);
}

// The order decides the verdict: after five failures even the right code gives Exhausted, and at
// expiresAtMs itself the code is already Expired. Nothing is updated here; the caller has to
// record a wrong guess.
CodeVerdict checkCode(const std::optional<StoredCode>& stored, std::string_view email,
                      std::string_view givenCode, std::int64_t nowMs) {
  if (!stored || stored->codeHash.empty()) return CodeVerdict::Missing;
  if (stored->failedAttempts >= kCodeMaxFailures) return CodeVerdict::Exhausted;
  if (nowMs >= stored->expiresAtMs) return CodeVerdict::Expired;
  if (!crypto::constantTimeEqual(stored->codeHash, hashCode(email, trim(givenCode)))) {
    return CodeVerdict::Wrong;
  }
  return CodeVerdict::Accepted;
}

// An exhausted side yields 0 for its remaining parts, so "1.2" equals "1.2.0". For "1.10.0"
// against "1.9" the first parts tie and 10 > 9 gives 1.
int compareVersions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) -> long long {
    long long v = 0;
    std::size_t i = 0;
    // The bound stops very long digit runs before v can overflow; the rest of the part is skipped
    // up to the next dot.
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && v < 1'000'000'000) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    const auto dot = s.find('.', i);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return v;
  };
  while (!a.empty() || !b.empty()) {
    const long long x = next(a);
    const long long y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string trim(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && isSpace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::optional<std::string> normaliseEmail(std::string_view text) {
  std::string s = trim(text);
  if (s.size() < 3 || s.size() > 254) return std::nullopt;
  const auto at = s.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= s.size() ||
      s.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string domain = s.substr(at + 1);
  // The domain needs a dot that is neither its first nor its last character.
  if (domain.find('.') == std::string::npos || domain.front() == '.' || domain.back() == '.') {
    return std::nullopt;
  }
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\' || c == ',') {
      return std::nullopt;
    }
  }
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Skips continuation bytes (10xxxxxx): the bytes C3 A9 form one character and add one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace velmora::devservice
