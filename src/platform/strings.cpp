/*
 * Compares, lowers, trims and Base64-encodes text without consulting the locale. The trimming
 * functions return views into the caller's bytes, so a result lives only as long as those do;
 * lowering and encoding return new strings. Unicode trimming strips one space at a time, asking
 * the leading and trailing length functions until they give 0, and both Base64 forms share one
 * encoder, told apart by alphabet and padding.
 */
#include "platform/strings.hpp"

#include <cstdint>

namespace platform {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Encode64(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t at) {
    // Through unsigned char first, since a negative char would sign-extend and set bits that
    // belong to the neighbouring bytes.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, and zero bits fill up the last digit: the single byte "M" (0x4D)
  // gives digits 19 and 16, so "TQ==" padded or "TQ" unpadded.
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) {
    out += alphabet[(v >> 6) & 63];
  } else if (pad) {
    out += '=';
  }
  if (pad) out += '=';
  return out;
}

// The UTF-8 forms of the white-space characters beyond ASCII.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::size_t LeadingUnicodeSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.front())) return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    // No UTF-8 sequence is the start of another, so at most one entry matches and the order of the
    // list does not matter.
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

// A valid UTF-8 sequence at the end is always decoded whole, so a suffix comparison finds
// exactly the decoded space.
std::size_t TrailingUnicodeSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(s.back())) return 1;
  for (std::string_view sp : kUnicodeSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (std::size_t n = LeadingUnicodeSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingUnicodeSpace(s)) s.remove_suffix(n);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] within range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Vertical tabs, form feeds and spaces beyond ASCII stay, unlike in TrimUnicodeSpace.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Base64(std::string_view bytes) {
  return Encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64URL(std::string_view bytes) {
  return Encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

}  // namespace platform
