/*
 * Fetches an object's describe through the session, decodes the JSON body and looks up single
 * fields in the result. A failed request and a body that does not decode both come back as the
 * error value.
 */
#include "salesforce/describe.hpp"

#include <algorithm>

#include "platform/json/json_decode.hpp"

namespace salesforce {

const DescribedField* ObjectDescribe::Field(std::string_view field) const {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [field](const DescribedField& f) { return f.name == field; });
  // Points into `fields`: the pointer lasts only as long as this describe and its unchanged
  // vector.
  return it == fields.end() ? nullptr : &*it;
}

tl::expected<ObjectDescribe, platform::Error> decodeDescribe(const std::string& body) {
  ObjectDescribe described;
  if (auto ok = platform::json::Decode(body, described); !ok) {
    return tl::make_unexpected(ok.error());
  }
  return described;
}

tl::expected<ObjectDescribe, platform::Error> Describe(const larkspur::Client& Cli,
                                                       std::string_view object) {
  auto body =
      Cli.httpRequest("GET", Cli.makeURL("sobjects/" + std::string(object) + "/describe"), {});
  if (!body) return tl::make_unexpected(body.error());
  return decodeDescribe(*body);
}

}  // namespace salesforce
