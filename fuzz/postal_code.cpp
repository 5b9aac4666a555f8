// The postal code of a billing address, read from any text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "salesforce/listAccounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const std::int32_t code = salesforce::parsePostalCode(text);
  // A plain run of digits reads as the number it writes, when that fits.
  if (!text.empty() && text.size() <= 9 &&
      text.find_first_not_of("0123456789") == std::string_view::npos) {
    fuzz::Require(code == std::stoi(std::string(text)), "plain digits misread");
  }
  return 0;
}
