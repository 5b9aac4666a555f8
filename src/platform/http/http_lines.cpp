#include "platform/http/http_lines.hpp"

#include <climits>

#include "platform/strings.hpp"

namespace platform::http {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtol's reading of a decimal number, bounded by the view: libcurl's header buffer is not
// terminated, so strtol itself could read past a line that ends in digits.
long ReadLong(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Accumulated towards the sign's side, so that LONG_MIN itself is reachable.
  long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    if (negative) {
      if (value < (LONG_MIN + digit) / 10) return LONG_MIN;
      value = value * 10 - digit;
    } else {
      if (value > (LONG_MAX - digit) / 10) return LONG_MAX;
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

std::optional<long> ParseStatusLine(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return std::nullopt;
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  return ReadLong(line.substr(sp + 1));
}

HeaderLine ParseHeaderLine(std::string_view line, bool after_field) {
  const std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty()) return {HeaderLine::Kind::End, {}, {}};
  if ((line.front() == ' ' || line.front() == '\t') && after_field) {
    return {HeaderLine::Kind::Continuation, {}, trimmed};
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return {};
  return {HeaderLine::Kind::Field, TrimBlanks(trimmed.substr(0, colon)),
          TrimBlanks(trimmed.substr(colon + 1))};
}

}  // namespace platform::http
