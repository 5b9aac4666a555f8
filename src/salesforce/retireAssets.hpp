#pragma once

// Computers the RMM no longer lists: the assets still in service (Retired__c false) read back
// from Salesforce, and the writes that retire them. A retired record is marked, stamped with the
// day, and kept: nothing is ever deleted.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspur/force.hpp"
#include "larkspur/sobject.hpp"
#include "platform/tally.hpp"
#include "salesforce/assetRecord.hpp"

namespace salesforce {

// One Asset_RMM__c record in service, as the queries below read it.
struct AssetInService {
  std::string ExternalID;  // ExternalID__c: the RMM agent's Id
  std::string AccountID;   // Compte__c

  friend bool operator==(const AssetInService&, const AssetInService&) = default;
};

// The assets in service of one account, the Id written as a SOQL string literal.
std::string assetsInServiceQuery(std::string_view accountID);
// The assets in service of every account, in one query.
extern const std::string_view allAssetsInServiceQuery;

// The assets in service of the account, read through `Cli` over every page of the answer;
// nothing when the query or one of its pages failed (logged as a contact query's failure is): a
// part of the list must never pass for the whole of it.
std::optional<std::vector<AssetInService>> AssetsInService(larkspur::Client& Cli,
                                                           std::string_view accountID);
// The same for every account at once.
std::optional<std::vector<AssetInService>> AllAssetsInService(larkspur::Client& Cli);

// The record that retires the asset `externalID`: Retired__c true and RetiredOn__c `date`
// (YYYY-MM-DD), nothing else; and the same as the upserts send it, bound to no client.
AssetRecord retirement(std::string_view externalID, std::string_view date);
larkspur::SObject retirementRecord(std::string_view externalID, std::string_view date);

// Retires the assets by their external Ids through `Cli`: with `batchSize` 1, one upsert each,
// one after the other; above 1, sObject Collections requests of at most that many records (and
// at most larkspur::MaxCollectionRecords). A failure is logged by the client; each outcome is
// counted in `writes`. A retirement is never sent again without something: it either lands or
// waits for the next run.
// `links` (external Id -> the Salesforce Id of the successor's record) adds ReplacedBy__c to the
// retirements of the records it names.
void RetireAssets(larkspur::Client& Cli, const std::vector<std::string>& externalIDs,
                  std::string_view date, std::size_t batchSize, platform::Tally& writes,
                  const std::map<std::string, std::string>& links = {});

// How the links alone describe themselves to the transport's layers (the dry run's plan).
inline constexpr std::string_view LinkWriteKind = "asset_link";

// Writes ReplacedBy__c alone on the records `links` names (external Id -> successor's record),
// by external Id, as retirements go (never sent again); outcomes counted in `writes`.
void LinkAssets(larkspur::Client& Cli, const std::map<std::string, std::string>& links,
                std::size_t batchSize, platform::Tally& writes);

}  // namespace salesforce
