/*
 * Trims, splits, counts and converts UTF-8 text, and parses decimal numbers. The functions that
 * must know where a character begins and ends walk the text with decodeOne, which moves the
 * position forward even over invalid input, so those walks end. An invalid byte counts as ordinary
 * text when trimming and splitting, becomes a replacement character in the lenient decoder and
 * fails the strict one. Splitting at line feeds and changing ASCII case work on plain bytes,
 * because those values do not occur inside a multi-byte sequence.
 */
#include "core/vpn/desktop/portable/text_util.h"

#include <cstdint>
#include <limits>

namespace velmora::desktop {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns the code point and advances, or nothing (and
// advances by one byte) for an invalid sequence.
std::optional<char32_t> decodeOne(std::string_view s, std::size_t& pos) {
  // The caller must make sure that pos is inside the text.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the number of bytes that follow, the first payload bits and the smallest
  // code point allowed for that length. E2 82 AC starts with 0x2, grows to 0x82 and ends as
  // 0x20AC.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // pos + extra is the index of the last byte needed, so a sequence cut off by the end of the text
  // is invalid.
  if (pos + static_cast<std::size_t>(extra) >= s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: C3 41
    // gives one invalid byte and then "A".
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 for zero, as well as values past the Unicode range and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  // U+FEFF counts as a space here, so trimText removes byte-order marks too.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Does not check its input: the caller must already have replaced surrogates and values above
// 0x10FFFF.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string trimText(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decoding moves a copy, so begin stays on the first character that is not a space.
    std::size_t next = begin;
    const auto cp = decodeOne(text, next);
    if (!cp || !isUnicodeSpace(*cp)) break;
    begin = next;
  }
  // Walk forward remembering the end of the last non-space character.
  std::size_t end = begin;
  // If only spaces were found, begin is already at the end and the result is empty.
  std::size_t pos = begin;
  while (pos < text.size()) {
    const auto cp = decodeOne(text, pos);
    if (!cp || !isUnicodeSpace(*cp)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string _stripBom(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto cp = decodeOne(text, next);
    // The mark needs its own test because isUnicodeSpace accepts it and the loop would run past
    // it.
    if (!cp || *cp == 0xFEFF || !isUnicodeSpace(*cp)) break;
    pos = next;
  }
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(pos, kBom.size()) == kBom) text.remove_prefix(pos + kBom.size());
  return trimText(text);
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A "\r" goes only when a line feed follows, so one at the very end of the text stays. Empty
    // text gives one empty line, and a final "\n" adds an empty last line.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> splitWhitespace(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  std::size_t fieldStart = std::string_view::npos;
  while (pos < text.size()) {
    // decodeOne moves pos past the character, so its start is kept for cutting fields.
    const std::size_t here = pos;
    const auto cp = decodeOne(text, pos);
    const bool space = cp && isUnicodeSpace(*cp);
    if (space && fieldStart != std::string_view::npos) {
      fields.emplace_back(text.substr(fieldStart, here - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (!space && fieldStart == std::string_view::npos) {
      fieldStart = here;
    }
  }
  if (fieldStart != std::string_view::npos) fields.emplace_back(text.substr(fieldStart));
  return fields;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t countCharacters(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    decodeOne(text, pos);
    ++count;
  }
  return count;
}

std::string decodeUtf8Lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t here = pos;
    const auto cp = decodeOne(bytes, pos);
    if (cp) {
      // Valid sequences are copied byte for byte. Invalid ones are replaced per byte, so a cut-off
      // E2 82 gives two U+FFFD.
      out.append(bytes.substr(here, pos - here));
    } else {
      appendUtf8(out, 0xFFFD);
    }
  }
  return out;
}

std::optional<std::wstring> utf8ToWide(std::string_view text) {
  std::wstring out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decodeOne(text, pos);
    if (!cp) return std::nullopt;
    if constexpr (sizeof(wchar_t) == 2) {
      // A 16-bit wchar_t needs a surrogate pair here: U+1F600 less 0x10000 is 0xF600, which gives
      // D83D and DE00.
      if (*cp >= 0x10000) {
        const char32_t v = *cp - 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(*cp));
  }
  return out;
}

std::string wideToUtf8(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto cp = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // Joins a high surrogate with the low one after it and skips both. A surrogate without its
      // partner falls through to the replacement below.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
        const auto low = static_cast<char32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    appendUtf8(out, cp);
  }
  return out;
}

std::optional<long long> parseDecimal(std::string_view text, bool allowSign) {
  bool negative = false;
  if (allowSign && !text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap unnoticed.
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  const auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The negative range reaches one further: -9223372036854775808 is accepted, the same number
  // without a sign is not.
  if (value > limit + (negative ? 1 : 0)) return std::nullopt;
  // The smallest value is handled apart, since its magnitude does not fit in a long long and could
  // not be negated.
  if (negative)
    return value == limit + 1 ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

}  // namespace velmora::desktop
