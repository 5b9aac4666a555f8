#pragma once

// The upsert of one managed computer as an Asset_RMM__c record, keyed by the agent's RMM Id.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "larkspur/force.hpp"
#include "larkspur/sobject.hpp"
#include "platform/datetime.hpp"
#include "platform/tally.hpp"
#include "salesforce/assetRecord.hpp"

namespace salesforce {

// One RMM agent in the form written to Salesforce.
struct Asset {
  std::string SalesForceID;  // the record's Salesforce Id; neither read nor sent
  std::string ID;            // the agent's RMM Id: the external Id ExternalID__c
  std::string UserID;        // the RMM user, that is a Salesforce contact Id; may be empty
  std::string Hostname;
  std::string Domain;
  std::string CPU;
  std::int64_t RAM = 0;
  std::int64_t Disk = 0;
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string OSName;
  std::string OSVersion;
  std::string OSCategory;
  bool IsServer = false;
  std::string Usernames;  // the computer's user accounts, joined with "|"
  bool RebootNeeded = false;
  platform::DateTime InstalledDate;
  platform::DateTime LastBootTime;
  platform::DateTime LastReport;
  std::string PublicIP;
  std::string VersionAgent;
  // The record also says that the computer is in service (Retired__c false, RetiredOn__c
  // empty), so that one retired by an earlier run and listed again comes back. Set only where
  // the run retires computers the RMM no longer lists.
  bool InService = false;

  friend bool operator==(const Asset&, const Asset&) = default;
};

// How the asset writes describe themselves to the transport's layers, from which the dry run's
// plan takes each line's kind: an upsert of a listed computer, a retirement.
inline constexpr std::string_view AssetWriteKind = "asset";
inline constexpr std::string_view RetirementWriteKind = "asset_retirement";

// What came of one asset's upsert.
enum class UpsertOutcome {
  written,                // by the first attempt
  writtenWithoutContact,  // only by the attempt without the contact
  failed,                 // not written
};

// Outcomes of the asset writes over a run: `ok` written by the first attempt, `withoutContact`
// written only by the attempt without the contact, `failed` not written. The three are apart:
// their sum is every asset.
struct AssetTally : platform::Tally {
  std::atomic<std::int64_t> withoutContact{0};

  using Tally::Tally;

  // Written only by the attempt without the asset's contact.
  void WrittenWithoutContact(std::string_view id) {
    ++withoutContact;
    Keep(id, platform::RecordOutcome::ok_without_contact);
  }
};

// The earliest date the org accepts in the asset's date fields: 1990-10-15T00:00:00Z.
platform::DateTime assetDateFloor();

// The record's Name for a host name: the host name, cut after AssetNameLength characters (counted
// as Salesforce counts them, in UTF-16 units; never inside a character) when it is longer.
std::string assetName(std::string_view hostname);

// The asset's Asset_RMM__c record: its external Id, its account `orgID`, its contact and the
// other fields, dates before the floor replaced by the floor, each text cut to what its field
// holds (AssetFields); with InService, Retired__c false and RetiredOn__c null besides.
AssetRecord assetOf(Asset asset, std::string_view orgID);
// The same as the upserts send it, bound to no client.
larkspur::SObject assetRecord(Asset asset, std::string_view orgID);

// Creates or updates the asset's Asset_RMM__c record through `Cli`, linked to the account
// `orgID` and to the asset's contact. Dates before the floor are sent as the floor. When the
// first attempt fails for any reason, one more is made with an empty Contact__c; failures are
// logged by the client, and what came of it is given back.
UpsertOutcome UpsertAsset(larkspur::Client& Cli, Asset asset, std::string_view orgID);

}  // namespace salesforce
