/*
 * Gives existing asset records a new external Id and a new list of former agents, addressing each
 * by its record Id. RekeyAsset PATCHes a single record, while RekeyAssets cuts its input into
 * parts, sends each part as one collection request and joins the outcomes. Order is kept
 * throughout, so the outcome at an index belongs to the re-key at the same index.
 */
#include "salesforce/rekey.hpp"

#include <algorithm>
#include <cstddef>

#include "larkspur/collections.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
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
  // The Id becomes one segment of the path, so it is escaped to keep a character such as a slash
  // from changing which resource is addressed.
  const std::string path =
      "sobjects/" + std::string(AssetObject) + "/" + platform::url::EscapeSegmentStrict(recordID);
  auto answer = Cli.httpRequest("PATCH", Cli.makeURL(path), rekeyBody(newAgent, previous), true,
                                nullptr, RekeyWriteKind, recordID);
  if (!answer) return tl::make_unexpected(answer.error());
  return {};
}

std::string rekeyCollectionBody(const std::vector<Rekey>& rekeys) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("allOrNone");
  // With allOrNone false, a refused record does not roll back the others of the request, which is
  // why each record has an outcome of its own.
  w.Bool(false);
  w.Key("records");
  w.BeginArray();
  for (const Rekey& r : rekeys) {
    w.BeginObject();
    w.Key("attributes");
    w.BeginObject();
    w.Key("type");
    w.String(AssetObject);
    w.EndObject();
    w.Key("id");
    w.String(r.recordID);
    w.Key(AssetExternalIDField);
    w.String(r.newAgent);
    w.Key("PreviousAgentIDs__c");
    w.String(r.previous);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

namespace {

using Outcomes = std::vector<std::optional<platform::Error>>;

// One request of at most MaxCollectionRecords re-keys.
Outcomes rekeyRequest(larkspur::Client& Cli, const std::vector<Rekey>& part) {
  const size_t sent = part.size();
  auto answer = Cli.httpRequest(
      "PATCH", Cli.makeURL("composite/sobjects"), rekeyCollectionBody(part), true,
      [sent](const platform::http::Response& r) {
        return larkspur::wellFormedAnswer(r.body, sent);
      },
      RekeyWriteKind);
  // The error is copied once per record, which keeps the outcomes as long as the part sent.
  if (!answer) return Outcomes(sent, answer.error());
  std::vector<larkspur::CollectionResult> results;
  // Results are matched to records by position alone, so with any other count none can be
  // attributed and the whole part is reported as failed.
  if (!platform::json::Decode(*answer, results) || results.size() != sent) {
    return Outcomes(sent, platform::Error::Decode("the answer is not one result per record"));
  }
  Outcomes out;
  for (const larkspur::CollectionResult& result : results) {
    if (result.Success) {
      out.emplace_back();
      continue;
    }
    // Only the first error is kept. A refusal that lists none still has to give an error, and
    // front() on an empty list would be undefined behaviour.
    const larkspur::CollectionError first =
        result.Errors.empty() ? larkspur::CollectionError{} : result.Errors.front();
    out.emplace_back(
        platform::Error::Refused(first.StatusCode + ": " + first.Message,
                                 {"salesforce", 200, first.StatusCode, first.Message}));
  }
  return out;
}

}  // namespace

std::vector<std::optional<platform::Error>> RekeyAssets(larkspur::Client& Cli,
                                                        const std::vector<Rekey>& rekeys) {
  Outcomes out;
  // With a limit of 200, for example, 450 re-keys go out as 200, 200 and 50. A failed part does
  // not stop the next ones, and an empty list sends nothing.
  for (size_t at = 0; at < rekeys.size(); at += larkspur::MaxCollectionRecords) {
    const size_t end = std::min(rekeys.size(), at + larkspur::MaxCollectionRecords);
    Outcomes part =
        rekeyRequest(Cli, std::vector<Rekey>(rekeys.begin() + static_cast<std::ptrdiff_t>(at),
                                             rekeys.begin() + static_cast<std::ptrdiff_t>(end)));
    for (auto& o : part) out.push_back(std::move(o));
  }
  return out;
}

}  // namespace salesforce
