#pragma once

// Small text helpers shared by the layers: ASCII case folding, blank trimming, Base64.

#include <string>
#include <string_view>

namespace platform {

// Equal but for the case of ASCII letters (header names, JSON keys).
bool EqualFold(std::string_view a, std::string_view b);

// ASCII letters in lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view TrimBlanks(std::string_view s);

// Base64 of RFC 4648: the standard alphabet with "=" padding, or the URL alphabet without
// padding (base64url, as JSON Web Tokens write it).
std::string Base64(std::string_view bytes);
std::string Base64URL(std::string_view bytes);

}  // namespace platform
