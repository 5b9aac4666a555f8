/*
 * Lists the assets in service, for one account or for all, and writes retirements and successor
 * links. Both reads go through readInService, which gives nothing unless every page was read, so a
 * partial list is never returned as a whole one. The writes fill only a few fields of an
 * AssetRecord, mark it RetirementOnly and hand it to an AssetWriter. Its outcomes are added to the
 * caller's tally once Finish has returned.
 */
#include "salesforce/retireAssets.hpp"

#include <algorithm>
#include <utility>

#include "larkspur/collections.hpp"
#include "platform/log.hpp"
#include "salesforce/assetWriter.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/soql.hpp"
#include "salesforce/updateAssets.hpp"

namespace salesforce {

namespace {

constexpr std::string_view kInServiceHead =
    "SELECT ExternalID__c, Compte__c FROM Asset_RMM__c WHERE Retired__c = false";

// The records of a query of assets in service; nothing when any page failed.
std::optional<std::vector<AssetInService>> readInService(larkspur::Client& Cli,
                                                         std::string_view query) {
  bool failed = false;
  auto records =
      readAllPages(Cli, query, [&failed](std::string_view sent, const larkspur::Error& err) {
        failed = true;
        if (err.heldBack()) return;  // the allowance's own line said why
        platform::Log().Error(err, "during request salesforce:", sent);
      });
  // A failed later page still yields the earlier records, so the flag is tested too. An empty list
  // therefore means that nothing is in service, and nullopt that the read failed.
  if (!records || failed) return std::nullopt;
  std::vector<AssetInService> out;
  out.reserve(records->size());
  for (const larkspur::SObject& record : *records) {
    out.push_back({record.StringField(AssetExternalIDField), record.StringField("Compte__c")});
  }
  return out;
}

}  // namespace

const std::string_view allAssetsInServiceQuery = kInServiceHead;

std::string assetsInServiceQuery(std::string_view accountID) {
  // The head already holds a WHERE clause, so the account condition is joined with AND.
  return std::string(kInServiceHead) + " AND Compte__c = " + soqlLiteral(accountID);
}

std::optional<std::vector<AssetInService>> AssetsInService(larkspur::Client& Cli,
                                                           std::string_view accountID) {
  return readInService(Cli, assetsInServiceQuery(accountID));
}

std::optional<std::vector<AssetInService>> AllAssetsInService(larkspur::Client& Cli) {
  return readInService(Cli, allAssetsInServiceQuery);
}

AssetRecord retirement(std::string_view externalID, std::string_view date) {
  AssetRecord record;
  record.ExternalID = std::string(externalID);
  record.Retired = true;
  record.RetiredOn = std::string(date);
  record.RetirementOnly = true;
  return record;
}

larkspur::SObject retirementRecord(std::string_view externalID, std::string_view date) {
  return toSObject(retirement(externalID, date));
}

void RetireAssets(larkspur::Client& Cli, const std::vector<std::string>& externalIDs,
                  std::string_view date, std::size_t batchSize, platform::Tally& writes,
                  const std::map<std::string, std::string>& links) {
  // A batch size of 0 becomes 1, and one above the collection limit becomes that limit.
  const std::size_t size = std::clamp<std::size_t>(batchSize, 1, larkspur::MaxCollectionRecords);
  AssetTally outcomes;
  outcomes.AttachLike(writes);
  AssetWriter writer(&Cli, WritePolicy::Retirements(size), outcomes);
  for (const std::string& id : externalIDs) {
    AssetRecord record = retirement(id, date);
    // An asset with a known successor gets the link in the same write as its retirement; the
    // others leave ReplacedBy unset here.
    if (auto link = links.find(id); link != links.end()) record.ReplacedBy = link->second;
    writer.Add(std::move(record));
  }
  writer.Finish();
  // Read only after Finish, so that what the writer settles there is counted. Adding keeps the
  // counts `writes` already holds, so several calls can share one tally.
  writes.ok += outcomes.ok.load();
  writes.failed += outcomes.failed.load();
}

void LinkAssets(larkspur::Client& Cli, const std::map<std::string, std::string>& links,
                std::size_t batchSize, platform::Tally& writes) {
  const std::size_t size = std::clamp<std::size_t>(batchSize, 1, larkspur::MaxCollectionRecords);
  AssetTally outcomes;
  outcomes.AttachLike(writes);
  WritePolicy policy = WritePolicy::Retirements(size);
  // Links are written under the retirement policy with only the kind changed, so that they are
  // told apart from retirements.
  policy.kind = LinkWriteKind;
  AssetWriter writer(&Cli, policy, outcomes);
  for (const auto& [id, successor] : links) {
    AssetRecord record;
    // Retired and RetiredOn are not set here, unlike in retirement(): this write carries the
    // successor alone.
    record.ExternalID = id;
    record.ReplacedBy = successor;
    record.RetirementOnly = true;
    writer.Add(std::move(record));
  }
  writer.Finish();
  writes.ok += outcomes.ok.load();
  writes.failed += outcomes.failed.load();
}

}  // namespace salesforce
