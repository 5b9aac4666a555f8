// The SOAP answer of the password login, decoded from any bytes.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "larkspur/force.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = larkspur::decodeLoginResponse(fuzz::Text(data, size));
  if (answer) (void)larkspur::parseHost(answer->ServerURL);
  return 0;
}
