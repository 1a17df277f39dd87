/*
 * Turns control requests into single lines of text and back, and compares tokens. formatRequest
 * percent-encodes each field and joins them with spaces; parseRequest splits at the spaces first
 * and decodes afterwards, so a field may itself contain a space.
 */
#include "protocol.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace orvik {
namespace {

// Space, '%' and line ends are left out on purpose: they separate fields, start an escape and end
// the line.
bool isPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == '=' || c == ',';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, so that bytes from 128 up give a valid index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (isPlain(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // Both digits must be there: "%41" passes and gives 'A', "%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (isPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<Request> parseRequest(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> fields;
  std::size_t pos = 0;
  // `<=` gives a trailing space one more round, where the empty field is refused.
  while (pos <= line.size()) {
    const auto space = line.find(' ', pos);
    const auto field = line.substr(pos, space == std::string_view::npos ? line.npos : space - pos);
    auto decoded = percentDecode(field);
    if (field.empty() || !decoded) return std::nullopt;  // single spaces only, no empty fields
    fields.push_back(std::move(*decoded));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (fields.size() < 2) return std::nullopt;
  Request r;
  r.token = std::move(fields[0]);
  r.command = std::move(fields[1]);
  r.arguments.assign(fields.begin() + 2, fields.end());
  return r;
}

std::string formatRequest(const Request& request) {
  std::string line = percentEncode(request.token) + " " + percentEncode(request.command);
  for (const auto& a : request.arguments) line += " " + percentEncode(a);
  return line;
}

// Hashing first gives two digests of equal length, so CRYPTO_memcmp can compare tokens of
// different lengths, and its time does not show where they differ.
bool tokensEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace orvik
