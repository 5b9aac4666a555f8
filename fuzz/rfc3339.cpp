// RFC 3339 date-times of the RMM inventory, read from any text. What reads must format, and the
// text formatted must read back as the same instant with the same offset.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "platform/datetime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = platform::ParseRFC3339(fuzz::Text(data, size));
  if (!parsed) return 0;
  fuzz::Require(parsed->nanos >= 0 && parsed->nanos < 1000000000, "fraction out of range");
  auto text = platform::FormatRFC3339(*parsed);
  fuzz::Require(text.has_value(), "a date-time that was read does not format");
  auto again = platform::ParseRFC3339(*text);
  fuzz::Require(again.has_value(), "a formatted date-time does not read back");
  fuzz::Require(*again == *parsed, "a date-time changes on a round trip");
  return 0;
}
