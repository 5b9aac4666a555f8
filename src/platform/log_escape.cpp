#include "platform/log_escape.hpp"

namespace platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// A line feed too: text from a peer or a record that held one would start a line of its own,
// which could pass for one of the job's (a forged "[FTAL]" line, say).
bool IsC0OrDel(unsigned char b) { return (b < 0x20 && b != '\t') || b == 0x7f; }

// Whether the two bytes at `i` are the UTF-8 form of a C1 control.
bool IsC1At(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) != 0xc2 || i + 1 >= text.size()) return false;
  const auto next = static_cast<unsigned char>(text[i + 1]);
  return next >= 0x80 && next <= 0x9f;
}

}  // namespace

std::size_t FirstToEscape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsC0OrDel(static_cast<unsigned char>(text[i])) || IsC1At(text, i)) return i;
  }
  return std::string_view::npos;
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t i = FirstToEscape(text);
  if (i == std::string_view::npos) {
    out += text;
    return;
  }
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (IsC0OrDel(b)) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
      i += 1;
    } else if (IsC1At(text, i)) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xf];
      i += 2;
    } else {
      out += text[i];
      i += 1;
    }
  }
}

}  // namespace platform
