#include "salesforce/rekey.hpp"

#include "platform/json/json.hpp"
#include "platform/url.hpp"
#include "salesforce/assetRecord.hpp"

namespace salesforce {

std::string rekeyBody(std::string_view newAgent, std::string_view previous) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key(AssetExternalIDField);
  w.String(newAgent);
  w.Key("PreviousAgentIDs__c");
  w.String(previous);
  w.EndObject();
  return w.Take();
}

tl::expected<void, platform::Error> RekeyAsset(larkspur::Client& Cli, std::string_view recordID,
                                               std::string_view newAgent,
                                               std::string_view previous) {
  const std::string path =
      "sobjects/" + std::string(AssetObject) + "/" + platform::url::EscapeSegmentStrict(recordID);
  auto answer = Cli.httpRequest("PATCH", Cli.makeURL(path), rekeyBody(newAgent, previous), true,
                                nullptr, RekeyWriteKind, recordID);
  if (!answer) return tl::make_unexpected(answer.error());
  return {};
}

}  // namespace salesforce
