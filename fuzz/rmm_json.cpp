// The RMM answers: agent lists, user lists and the login answer, decoded from any bytes. What
// decodes must encode again (only a date-time outside the years 0 to 9999 may refuse), and a
// clean decode must survive a second trip unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "rmm/records.hpp"

namespace {

namespace json = platform::json;

template <class T>
void RoundTrip(std::string_view text) {
  T target;
  auto decoded = json::Decode(text, target);

  // The same bytes read in place (padded string) give the same verdict and the same records.
  std::string padded(text);
  json::ReserveForDecode(padded);
  T inPlace;
  auto decodedInPlace = json::Decode(padded, inPlace);
  fuzz::Require(decoded.has_value() == decodedInPlace.has_value(),
                "in-place decoding gives another verdict");

  auto encoded = json::Encode(target);
  if (!encoded) {
    fuzz::Require(encoded.error().Text().find("year outside of range") != std::string::npos,
                  "decoded records do not encode");
    return;
  }
  auto encodedInPlace = json::Encode(inPlace);
  fuzz::Require(encodedInPlace && *encodedInPlace == *encoded,
                "in-place decoding gives other records");
  if (!decoded) return;

  T again;
  fuzz::Require(json::Decode(*encoded, again).has_value(), "encoded records do not decode");
  auto reencoded = json::Encode(again);
  fuzz::Require(reencoded && *reencoded == *encoded, "records change on a second round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  RoundTrip<std::vector<rmm::Agent>>(text);
  RoundTrip<std::vector<rmm::User>>(text);
  RoundTrip<rmm::LoginResponse>(text);
  return 0;
}
