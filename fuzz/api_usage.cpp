// The org's API use as Salesforce tells it on every answer (Sforce-Limit-Info), from any text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "larkspur/allowance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const auto usage = larkspur::ParseApiUsage(text);
  if (usage) {
    fuzz::Require(usage->used >= 0 && usage->limit >= 0, "a negative figure");
    fuzz::Require(text.find("api-usage=") != std::string_view::npos, "figures from no item");
  }
  // The first api-usage item is the one read, whatever follows it.
  const std::string framed = "per-app-api-usage=1/2; api-usage=7/9," + std::string(text);
  const auto first = larkspur::ParseApiUsage(framed);
  fuzz::Require(first && first->used == 7 && first->limit == 9, "an item after another missed");
  return 0;
}
