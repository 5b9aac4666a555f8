/*
 * Turns values into log and message text: one function formats floats, one fills placeholders, and
 * two join value lists under different blank rules.
 */
#include "platform/text.hpp"

#include <charconv>
#include <cmath>

namespace platform {

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double magnitude = std::fabs(value);
  // Plain decimal for ordinary magnitudes, exponent form for the very large or small ones.
  bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e21);
  auto fmt = plain ? std::chars_format::fixed : std::chars_format::scientific;
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // buffer is ample, since the fixed form is used only below 1e21.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, fmt);
  (void)ec;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  auto e = text.find('e');
  // Only an exponent part of exactly three characters, such as "e-5", is padded below; "e-05" and
  // "e+100" go out unchanged.
  if (plain || e == std::string_view::npos || text.size() - e != 3) return std::string(text);
  // Two-digit exponents at least, as in 1e+21 and 1e-05.
  std::string out(text.substr(0, e + 2));
  out += '0';
  out += text.substr(e + 2);
  return out;
}

std::string FormatWith(std::string_view format, const std::vector<TextValue>& values) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
    } else if (verb == 'v' || verb == 's' || verb == 'd') {
      if (next < values.size()) {
        out += values[next++].text;
      } else {
        out += "%!";
        out.push_back(verb);
        out += "(MISSING)";
      }
      ++i;
    } else {
      // Writes only the "%" and leaves i alone, so the next pass copies the character after it:
      // "%x" comes out as "%x" and uses up no value.
      out.push_back(c);
    }
  }
  return out;
}

std::string JoinLogValues(const std::vector<TextValue>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // The values 1, 2, "a", 3 give "1 2a3".
    if (i > 0 && !values[i - 1].is_text && !values[i].is_text) out.push_back(' ');
    out += values[i].text;
  }
  return out;
}

std::string JoinWithBlanks(const std::vector<TextValue>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += values[i].text;
  }
  return out;
}

}  // namespace platform
