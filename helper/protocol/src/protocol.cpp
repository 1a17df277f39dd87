/*
 * Turns requests and replies into single text lines and back. Percent-encoding keeps spaces and
 * line ends out of each encoded field, so a line can be split at its spaces first and decoded
 * piece by piece afterwards. Requests are read strictly, where one bad field rejects the line,
 * while replies are read loosely. Nothing here adds or looks for the newline; that is left to the
 * caller.
 */
#include "orvik/protocol.h"

namespace orvik::proto {
namespace {

// '%' and space must stay out of this set: the first starts an escape, the second separates
// fields. '=' is in it, so key=value stays readable on the wire.
bool isPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == ':' || c == '=' || c == ',';
}

// Both cases are read although percentEncode writes upper case only.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of the escape at text[i] ('%'), or -1 when there is no whole escape there.
int escapeAt(std::string_view text, std::size_t i) {
  // For "%4" at 0, 0 + 2 >= 2 gives -1; for "%41", 2 < 3 holds and the result is 4 * 16 + 1 = 65,
  // 'A'.
  if (i + 2 >= text.size()) return -1;
  const int hi = hexValue(text[i + 1]);
  const int lo = hexValue(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 would index before
    // kHex. As unsigned, 0xE9 gives 14 and 9, written "%E9".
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

// An escape for a plain byte is accepted too, so "%41" and "A" both decode to "A".
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      const int byte = escapeAt(text, i);
      if (byte < 0) return std::nullopt;
      out.push_back(static_cast<char>(byte));
      // Skips the two digits; the loop's own step skips the '%'.
      i += 2;
    } else if (isPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string percentDecodeLoose(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // -1 covers both an ordinary character and a broken escape. In "5%zz" the '%' is copied alone
    // and the z's follow as ordinary characters.
    const int byte = text[i] == '%' ? escapeAt(text, i) : -1;
    if (byte < 0) {
      out.push_back(text[i]);
    } else {
      out.push_back(static_cast<char>(byte));
      i += 2;
    }
  }
  return out;
}

std::string argument(std::string_view key, std::string_view value) {
  std::string out(key);
  out.push_back('=');
  out.append(value);
  return out;
}

const char* onOff(bool on) { return on ? value::kOn : value::kOff; }

// Splits at every single space before decoding, so an encoded space stays inside its field. An
// empty line, a leading or trailing space and a double space all produce an empty piece and are
// refused.
std::optional<Request> parseRequest(std::string_view line) {
  line = withoutCr(line);
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    const auto space = line.find(' ', pos);
    // After a trailing space pos equals line.size(), which substr allows and answers with an empty
    // piece.
    const auto piece = line.substr(pos, space == std::string_view::npos ? line.npos : space - pos);
    auto decoded = percentDecode(piece);
    if (piece.empty() || !decoded) return std::nullopt;  // single spaces only, no empty fields
    fields.push_back(std::move(*decoded));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  // Token and command are required; arguments may be missing.
  if (fields.size() < 2) return std::nullopt;
  Request r;
  r.token = std::move(fields[0]);
  r.command = std::move(fields[1]);
  r.arguments.assign(std::make_move_iterator(fields.begin() + 2),
                     std::make_move_iterator(fields.end()));
  return r;
}

std::string formatRequest(const Request& request) {
  std::string line = percentEncode(request.token) + " " + percentEncode(request.command);
  for (const auto& a : request.arguments) line += " " + percentEncode(a);
  return line;
}

std::optional<std::string> Reply::field(std::string_view key) const {
  // Searched from the back so that a repeated key yields its last value.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

Reply errorReply(std::string code, std::string text) {
  Reply r;
  r.ok = false;
  r.code = std::move(code);
  r.text = std::move(text);
  return r;
}

// An error line carries only code and text; words and fields are ignored when ok is false. The
// code goes out unencoded, so it must hold no space.
std::string formatReply(const Reply& reply) {
  if (!reply.ok) {
    std::string line = std::string(word::kErr) + " " + reply.code;
    if (!reply.text.empty()) line += " " + percentEncode(reply.text);
    return line;
  }
  std::string line = word::kOk;
  // A word must not contain '=': it would be written as it is and parseReply would take it for a
  // field.
  for (const auto& w : reply.words) line += " " + percentEncode(w);
  for (const auto& [key, value] : reply.fields) line += " " + key + "=" + percentEncode(value);
  return line;
}

std::optional<Reply> parseReply(std::string_view line) {
  line = withoutCr(line);
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const auto space = line.find(' ');
    // A space at position 0 marks an empty piece from a run of spaces or a leading one, which is
    // skipped.
    if (space != 0) words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (words.empty()) return std::nullopt;
  Reply r;
  if (words[0] == word::kOk) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      // Only the first '=' separates, so "a=b=c" becomes key "a" with value "b=c".
      const auto eq = words[i].find('=');
      if (eq == std::string_view::npos) {
        r.words.push_back(percentDecodeLoose(words[i]));
      } else {
        r.fields.emplace_back(std::string(words[i].substr(0, eq)),
                              percentDecodeLoose(words[i].substr(eq + 1)));
      }
    }
    return r;
  }
  // A bare ERR without a code is no reply.
  if (words[0] != word::kErr || words.size() < 2) return std::nullopt;
  r.ok = false;
  r.code = percentDecodeLoose(words[1]);
  // The helper encodes its text as one word; a text in several is joined back with spaces.
  for (std::size_t i = 2; i < words.size(); ++i) {
    if (i > 2) r.text += ' ';
    r.text += percentDecodeLoose(words[i]);
  }
  return r;
}

}  // namespace orvik::proto
