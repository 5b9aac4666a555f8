// An object's describe answer, decoded from any body: a describe or an error, never a crash, and
// every field it gives named as it came.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "salesforce/describe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(fuzz::Text(data, size));
  const auto decoded = salesforce::decodeDescribe(body);
  if (!decoded) {
    fuzz::Require(!decoded.error().Text().empty(), "a refused describe without a reason");
    return 0;
  }
  for (const salesforce::DescribedField& field : decoded->fields) {
    const salesforce::DescribedField* found = decoded->Field(field.name);
    fuzz::Require(found != nullptr && found->name == field.name,
                  "a described field that Field() does not find");
  }
  return 0;
}
