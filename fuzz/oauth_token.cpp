// The token endpoint's answer, from any bytes: two bytes of status code, then the body, read
// both as a granted token (the 200 answer) and as a refusal, as the OAuth logins do.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.hpp"
#include "larkspur/force.hpp"
#include "larkspur/oauth.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"

namespace {

void CheckGranted(std::string_view body) {
  auto answer = larkspur::decodeTokenResponse(body);

  // The same answer through the plain record decoding, and read in place.
  larkspur::TokenResponse plain;
  const bool decoded = platform::json::Decode(body, plain).has_value();
  std::string padded(body);
  platform::json::ReserveForDecode(padded);
  auto inPlace = larkspur::decodeTokenResponse(padded);
  fuzz::Require(answer.has_value() == inPlace.has_value(),
                "in-place decoding gives another verdict");

  if (!answer) {
    fuzz::Require(!decoded || plain.AccessToken.empty() || plain.InstanceURL.empty(),
                  "a usable token answer refused");
    // A decoded answer is refused for what it lacks, in fixed words: never a value from it
    // (the access token, when the instance address is missing).
    if (decoded) {
      fuzz::Require(answer.error().Text() == (plain.AccessToken.empty()
                                                  ? "the token answer holds no access_token"
                                                  : "the token answer holds no instance_url"),
                    "a decoded answer refused in other words than what it lacks");
    }
    return;
  }
  fuzz::Require(decoded, "an answer accepted that the record decoding refuses");
  fuzz::Require(!answer->AccessToken.empty(), "an answer without access_token accepted");
  fuzz::Require(!answer->InstanceURL.empty(), "an answer without instance_url accepted");
  fuzz::Require(answer->AccessToken == plain.AccessToken &&
                    answer->InstanceURL == plain.InstanceURL && answer->ID == plain.ID,
                "the answer's fields differ from the record decoding");
  fuzz::Require(inPlace->AccessToken == answer->AccessToken &&
                    inPlace->InstanceURL == answer->InstanceURL && inPlace->ID == answer->ID,
                "in-place decoding gives other fields");

  // What the login then makes of it: the instance address, its https check (whose refusal is
  // logged, here out of the fuzzer's output), the user Id.
  platform::StringOutput lines;
  platform::ScopedLogCapture capture(nullptr, &lines);
  const std::string instance = larkspur::parseHost(answer->InstanceURL);
  (void)larkspur::checkInstanceURL("https://login.salesforce.com", instance);
  (void)larkspur::userIDOf(answer->ID);
}

void CheckRefused(std::int64_t status, std::string_view body) {
  const larkspur::SalesforceError e = larkspur::parseTokenError(status, body);
  fuzz::Require(e.HttpCode == status, "the status code is not kept");
  fuzz::Require(&e.Error() == &e.Message, "the error's text is not its message");
  larkspur::TokenError named;
  if (platform::json::Decode(body, named) && !named.Error.empty()) {
    fuzz::Require(e.ErrorCode == named.Error && e.ErrorMessage == named.ErrorDescription,
                  "the refusal lost its error or description");
    fuzz::Require(e.Message.starts_with("[larkspur] token request refused. http code: "),
                  "the refusal's message is not the token refusal's");
    return;
  }
  // Anything else reads as the other refusals of the service.
  const larkspur::SalesforceError other = larkspur::ParseSalesforceError(status, body);
  fuzz::Require(e.Message == other.Message && e.ErrorCode == other.ErrorCode &&
                    e.ErrorMessage == other.ErrorMessage,
                "a refusal without error read otherwise than the service's other refusals");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t status = 0;
  if (size >= 2) {
    std::memcpy(&status, data, 2);
    data += 2;
    size -= 2;
  }
  const std::string_view body = fuzz::Text(data, size);
  CheckGranted(body);
  CheckRefused(status, body);
  return 0;
}
