// Small text helpers for parsing tool output. Texts are UTF-8 in std::string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// Trims Unicode white space (as the application's own trim does) at both ends.
std::string trimText(std::string_view text);

// Leading white space followed by a byte-order mark is dropped, then the text is trimmed.
std::string _stripBom(std::string_view text);

// Lines split at "\n" with an optional "\r" before it.
std::vector<std::string> splitLines(std::string_view text);

// Fields split at runs of white space; no empty fields.
std::vector<std::string> splitWhitespace(std::string_view text);

std::string toUpperAscii(std::string_view text);
std::string toLowerAscii(std::string_view text);

// Number of Unicode characters, counting each invalid byte as one.
std::size_t countCharacters(std::string_view text);

// Decodes leniently: every invalid sequence becomes U+FFFD.
std::string decodeUtf8Lenient(std::string_view bytes);

// Strict conversion to wide text; invalid UTF-8 (including overlong forms and surrogates) gives
// nothing. On Windows the result is UTF-16, elsewhere UTF-32.
std::optional<std::wstring> utf8ToWide(std::string_view text);
std::string wideToUtf8(std::wstring_view text);

// Parses a whole text of ASCII decimal digits (optionally signed) into a 64-bit value.
std::optional<long long> parseDecimal(std::string_view text, bool allowSign = true);

}  // namespace velmora::desktop
