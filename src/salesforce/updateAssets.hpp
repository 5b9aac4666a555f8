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

  void Count(UpsertOutcome outcome) {
    if (outcome == UpsertOutcome::writtenWithoutContact) {
      ++withoutContact;
    } else {
      Tally::Count(outcome == UpsertOutcome::written);
    }
  }
};

// The earliest date the org accepts in the asset's date fields: 1990-10-15T00:00:00Z.
platform::DateTime assetDateFloor();

// Characters the record's Name holds: Salesforce's name fields take 80.
inline constexpr std::size_t AssetNameLength = 80;

// A text field of Asset_RMM__c and the characters it holds, as the org's metadata declares it
// (salesforce/force-app), counted as Salesforce counts them, in UTF-16 units.
struct AssetTextField {
  std::string_view name;
  std::size_t length;
};
// A list of addresses (PublicIP__c) cut to `units` UTF-16 units at a separator (comma,
// semicolon, blank or tab), never inside an address; the separators left at its end go too.
std::string cutAddressList(std::string_view value, std::size_t units);

// Every text field the upsert writes but the Ids (the external Id, the account and the contact):
// a longer value would have the whole record refused with STRING_TOO_LONG on both attempts.
inline constexpr AssetTextField AssetTextFields[] = {
    {"Name", AssetNameLength}, {"Domain__c", 255},    {"CPU__c", 255},
    {"Vendor__c", 255},        {"Model__c", 255},     {"Serial__c", 255},
    {"OSName__c", 255},        {"OSVersion__c", 100}, {"OSCategory__c", 40},
    {"Usernames__c", 32768},   {"PublicIP__c", 45},   {"VersionAgent__c", 40},
};

// `text` cut after `length` UTF-16 units when it is longer; never inside a character (one that
// needs two units and finds only one left is dropped whole).
std::string cutToUnits(std::string_view text, std::size_t length);

// The record's Name for a host name: the host name, cut after AssetNameLength characters (counted
// as Salesforce counts them, in UTF-16 units; never inside a character) when it is longer.
std::string assetName(std::string_view hostname);

// The asset's Asset_RMM__c record, bound to no client yet: its external Id, its account `orgID`,
// its contact and the other fields, dates before the floor replaced by the floor, each text cut
// to what its field holds (AssetTextFields); with InService, Retired__c false and RetiredOn__c
// null besides.
larkspur::SObject assetRecord(Asset asset, std::string_view orgID);

// Creates or updates the asset's Asset_RMM__c record through `Cli`, linked to the account
// `orgID` and to the asset's contact. Dates before the floor are sent as the floor. When the
// first attempt fails for any reason, one more is made with an empty Contact__c; failures are
// logged by the client, and what came of it is given back.
UpsertOutcome UpsertAsset(larkspur::Client& Cli, Asset asset, std::string_view orgID);

}  // namespace salesforce
