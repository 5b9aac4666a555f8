#pragma once

// Small text helpers shared by the layers: ASCII case folding, blank trimming, Base64.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Equal but for the case of ASCII letters (header names, JSON keys).
bool EqualFold(std::string_view a, std::string_view b);

// ASCII letters in lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view TrimBlanks(std::string_view s);

// White space in the Unicode sense: the ASCII blanks, tab, line feed, vertical tab, form feed,
// carriage return, and U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 in UTF-8. The length of the one that `s` starts (ends) with, or 0; and `s`
// without them at both ends.
std::size_t LeadingUnicodeSpace(std::string_view s);
std::size_t TrailingUnicodeSpace(std::string_view s);
std::string_view TrimUnicodeSpace(std::string_view s);

// Base64 of RFC 4648: the standard alphabet with "=" padding, or the URL alphabet without
// padding (base64url, as JSON Web Tokens write it).
std::string Base64(std::string_view bytes);
std::string Base64URL(std::string_view bytes);

}  // namespace platform
