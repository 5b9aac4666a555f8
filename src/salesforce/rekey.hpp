#pragma once

// The re-key of a record whose computer was re-imaged (MATCH_BY_SERIAL): by the record's Id, its
// external Id becomes the new agent's, and the former one goes in front of PreviousAgentIDs__c,
// so that the new agent's upsert updates that record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "larkspur/force.hpp"
#include "platform/error.hpp"

namespace salesforce {

// How the re-keys describe themselves to the transport's layers (the dry run's plan).
inline constexpr std::string_view RekeyWriteKind = "asset_rekey";

// The body of the re-key: {"ExternalID__c":…,"PreviousAgentIDs__c":…}.
std::string rekeyBody(std::string_view newAgent, std::string_view previous);

// One re-key: the record's Id, the new agent Id, and PreviousAgentIDs__c to write.
struct Rekey {
  std::string recordID;
  std::string newAgent;
  std::string previous;
};

// The body of a collection of re-keys: {"allOrNone":false,"records":[{"attributes":{"type":…},
// "id":…,"ExternalID__c":…,"PreviousAgentIDs__c":…},…]}.
std::string rekeyCollectionBody(const std::vector<Rekey>& rekeys);

// Re-keys the records through `Cli` with sObject Collections updates by Id, at most
// larkspur::MaxCollectionRecords a request; gives, in order, nothing for each that landed and the
// error for each that did not (a request that failed as a whole fails each of its records).
std::vector<std::optional<platform::Error>> RekeyAssets(larkspur::Client& Cli,
                                                        const std::vector<Rekey>& rekeys);

// PATCHes the record `recordID` through `Cli` (a write by Id: it may be sent twice).
tl::expected<void, platform::Error> RekeyAsset(larkspur::Client& Cli, std::string_view recordID,
                                               std::string_view newAgent,
                                               std::string_view previous);

}  // namespace salesforce
