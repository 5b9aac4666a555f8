#pragma once

// The fields of Account, Contact and Asset_RMM__c that the job reads and writes with the
// settings in force: the one list that says what the org must hold for a run. It is derived from
// the queries' texts and from the asset's field table (AssetFields and its FieldGroup), so that
// a field a query or the table gains is in it at once; a setting that brings fields of its own
// adds them in FieldsInUse (fieldsInUse.cpp), next to the others.

#include <string>
#include <string_view>
#include <vector>

namespace salesforce {

// The settings that change which fields a run reads or writes.
struct FieldOptions {
  bool fleet = false;                // SYNC_CONCURRENCY or SALESFORCE_BATCH_SIZE above 1
  bool writeChangesOnly = false;     // WRITE_CHANGES_ONLY=on
  bool matchBySerial = false;        // MATCH_BY_SERIAL=on
  bool retireMissingAssets = false;  // RETIRE_MISSING_ASSETS=on
  bool honourExclusions = false;     // HONOUR_EXCLUSIONS=on
};

// One field the job uses, and how.
struct FieldInUse {
  std::string object;  // "Account", "Contact", "Asset_RMM__c"
  std::string name;
  bool read = false;     // named by a query (selected or compared)
  bool written = false;  // carried by a write (upsert, re-key, retirement)
  // The setting that brings the field in ("RETIRE_MISSING_ASSETS=on"); empty: every run uses it.
  std::string_view setting;

  friend bool operator==(const FieldInUse&, const FieldInUse&) = default;
};

// Every field in use, by object in the order Account, Contact, Asset_RMM__c, each once (read and
// written merged; the setting of its first use, empty when any run uses it).
std::vector<FieldInUse> FieldsInUse(const FieldOptions& options);

// The field names a SOQL text selects (between SELECT and FROM), in order.
std::vector<std::string> selectedFields(std::string_view query);

}  // namespace salesforce
