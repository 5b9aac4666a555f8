#pragma once

// The Asset_RMM__c records as the org holds them, read before the run writes them: what a run
// that writes only what changed compares each asset with, and the assets in service its
// retirements decide on. Values compare as Salesforce stores them, by the field's type in the
// one field table (AssetFields).

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspur/force.hpp"
#include "larkspur/sobject.hpp"
#include "platform/error.hpp"
#include "salesforce/assetRecord.hpp"

namespace salesforce {

// One record as the org holds it, in the job's members: each field read, typed as the job writes
// it (null text as empty, a null checkbox as false, a null date as none), and the fields whose
// value cannot be compared safely (an unexpected type, a number a double does not hold exactly,
// a date-time that does not parse, a null number or date-time).
struct HeldAsset {
  std::string id;  // the record's Salesforce Id, when the query read it
  AssetRecord record;
  std::set<std::string_view> uncomparable;
  // Sync_Excluded__c (HONOUR_EXCLUSIONS): an operator keeps the record as it is; the run never
  // writes it.
  bool excluded = false;
};

// The asset records' exclusion flag.
inline constexpr std::string_view AssetExcludedField = "Sync_Excluded__c";

// The records read, by external Id.
using HeldAssets = std::map<std::string, HeldAsset>;

// Which fields the read takes besides those every write of a listed computer carries.
struct HeldFields {
  bool service = false;    // the departure fields (RETIRE_MISSING_ASSETS)
  bool serial = false;     // the record's Id, the departure fields and the serial's own fields
  bool exclusion = false;  // the exclusion flag, last (HONOUR_EXCLUSIONS)
};

// The query of the fields the job writes (and `more`): of the records of one account (its Id a
// SOQL string literal), or of every record with no account.
std::string heldAssetsQuery(HeldFields more, std::optional<std::string_view> accountID);

// The records the query selects, over every page of its answer; the error when the query or any
// page failed or did not decode (a part of the records must never pass for all of them).
tl::expected<HeldAssets, platform::Error> ReadHeldAssets(larkspur::Client& Cli,
                                                         std::string_view query);

// One record of a query's answer, as held.
HeldAsset heldFrom(const larkspur::SObject& record);

// Whether the record already holds, in every field a write of `sent` carries, the value that
// write sends: empty text equals null; text as cut to the field's length; numbers by value;
// date-times as the same instant to the second, whatever the offset or fraction written; dates
// as the same day; lookups by the Id's first 15 characters (a contact that is no Contact Id,
// which the org refuses so that the record is written without it, as no contact); checkboxes as
// booleans. A value that cannot be compared safely is a difference.
bool holdsAlready(const HeldAsset& held, const AssetRecord& sent);

// The external Ids of the account's records in service (Retired__c not true) among `held`, the
// account compared by the first 15 characters of its Id. An excluded record is none of them: it
// is never retired.
std::vector<std::string> inServiceOf(const HeldAssets& held, std::string_view accountID);
// The external Ids of the account's excluded records among `held`.
std::vector<std::string> excludedOf(const HeldAssets& held, std::string_view accountID);

// A date-time as the REST API gives it ("2026-01-02T03:04:05.000+0000") or as RFC 3339.
tl::expected<platform::DateTime, platform::Error> parseSalesforceDateTime(std::string_view text);

}  // namespace salesforce
