// The error of a refused Salesforce call, made from any status code and body.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.hpp"
#include "larkspur/errorHelpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes choose the status code, the rest is the body.
  std::uint16_t status = 0;
  if (size >= 2) {
    std::memcpy(&status, data, 2);
    data += 2;
    size -= 2;
  }
  const std::string_view body = fuzz::Text(data, size);
  const larkspur::SalesforceError e = larkspur::ParseSalesforceError(status, body);
  fuzz::Require(e.HttpCode == status, "the status code is not kept");
  fuzz::Require(&e.Error() == &e.Message, "the error's text is not its message");
  fuzz::Require(
      !e.Message.empty() || body.empty() || !(e.ErrorCode.empty() && e.ErrorMessage.empty()),
      "an unreadable body is not the message");
  return 0;
}
