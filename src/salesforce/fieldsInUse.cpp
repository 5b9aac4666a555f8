/*
 * Builds the list of fields a run uses by feeding the query texts and the asset field table to one
 * FieldList, which merges repeated names. Account and contact fields go in first, then the asset
 * fields written, then those read back under the settings. That order counts, because a field
 * keeps the setting of its first use; the sort by object comes at the end.
 */
#include "salesforce/fieldsInUse.hpp"

#include <algorithm>

#include "salesforce/assetRecord.hpp"
#include "salesforce/heldAssets.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/retireAssets.hpp"

namespace salesforce {

namespace {

constexpr std::string_view kAccount = "Account";
constexpr std::string_view kContact = "Contact";

class FieldList {
 public:
  void add(std::string_view object, std::string_view name, bool read, bool written,
           std::string_view setting) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const FieldInUse& f) {
      return f.object == object && f.name == name;
    });
    if (it == fields_.end()) {
      // The setting is kept as a view, not copied, so it must outlive the result: the callers here
      // pass string literals or an empty view.
      fields_.push_back({std::string(object), std::string(name), read, written, setting});
      return;
    }
    it->read |= read;
    it->written |= written;
    // A use without a setting wins, whichever comes first: a later setting does not replace an
    // empty one.
    if (setting.empty()) it->setting = {};
  }
  void addRead(std::string_view object, std::string_view query, std::string_view setting) {
    for (const std::string& name : selectedFields(query)) add(object, name, true, false, setting);
  }
  std::vector<FieldInUse> take() {
    constexpr std::string_view order[] = {kAccount, kContact, AssetObject};
    // Stable, so that the fields of one object stay in order of first use.
    std::stable_sort(fields_.begin(), fields_.end(), [&](const auto& a, const auto& b) {
      return std::find(std::begin(order), std::end(order), a.object) <
             std::find(std::begin(order), std::end(order), b.object);
    });
    return std::move(fields_);
  }

 private:
  std::vector<FieldInUse> fields_;
};

std::string_view groupSetting(FieldGroup group) {
  switch (group) {
    case FieldGroup::Service:
      return "RETIRE_MISSING_ASSETS=on";
    case FieldGroup::Serial:
      return "MATCH_BY_SERIAL=on";
    case FieldGroup::Identity:
    case FieldGroup::Listing:
      break;
  }
  return {};
}

bool groupInUse(FieldGroup group, const FieldOptions& options) {
  if (group == FieldGroup::Service) return options.retireMissingAssets;
  if (group == FieldGroup::Serial) return options.matchBySerial;
  return true;
}

}  // namespace

std::vector<std::string> selectedFields(std::string_view query) {
  std::vector<std::string> names;
  constexpr std::string_view kSelect = "SELECT ";
  const std::size_t from = query.find(" FROM ");
  // Case and spaces must match exactly; a text of another shape gives an empty list. "SELECT Id,
  // Name FROM Account" leaves "Id, Name" to split.
  if (!query.starts_with(kSelect) || from == std::string_view::npos) return names;
  std::string_view list = query.substr(kSelect.size(), from - kSelect.size());
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (name.starts_with(' ')) name.remove_prefix(1);
    while (name.ends_with(' ')) name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    // Needed to end the loop: npos + 1 wraps to 0, so the remove_prefix below would take nothing
    // off.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<FieldInUse> FieldsInUse(const FieldOptions& options) {
  FieldList list;
  // The account query: its fields, and the Type its condition compares.
  list.addRead(kAccount, accountQuery, {});
  list.add(kAccount, "Type", true, false, {});
  if (options.honourExclusions) {
    list.add(kAccount, AccountExcludedField, true, false, "HONOUR_EXCLUSIONS=on");
  }
  // The contact query (per account, or of all accounts in fleet mode, which also selects
  // AccountId): its fields, and those its condition compares.
  list.addRead(kContact, options.fleet ? allContactsQuery : contactQuery(""), {});
  // Conditions stand after FROM, where selectedFields does not look, so their fields are named
  // here; one that is also selected is merged.
  for (std::string_view compared : {"Statut_du_contact__c", "Email", "AccountId"}) {
    list.add(kContact, compared, true, false, {});
  }
  // What the asset writes carry: every field of the table whose group the settings use.
  for (const AssetField& field : AssetFields) {
    if (groupInUse(field.group, options)) {
      list.add(AssetObject, field.name, false, true, groupSetting(field.group));
    }
  }
  // The records read back before they are written, and the computers in service.
  if (options.writeChangesOnly || options.matchBySerial || options.honourExclusions) {
    // With several of these settings on, new fields carry the first in this order. A field already
    // listed as written keeps its setting and gains `read`.
    const std::string_view setting = options.writeChangesOnly ? "WRITE_CHANGES_ONLY=on"
                                     : options.matchBySerial  ? "MATCH_BY_SERIAL=on"
                                                              : "HONOUR_EXCLUSIONS=on";
    // `exclusion` stays false because that field is added below under its own setting, not the one
    // chosen above.
    const HeldFields more{options.retireMissingAssets, options.matchBySerial, false};
    list.addRead(AssetObject, heldAssetsQuery(more, std::nullopt), setting);
    if (options.honourExclusions) {
      list.add(AssetObject, AssetExcludedField, true, false, "HONOUR_EXCLUSIONS=on");
    }
  }
  if (options.retireMissingAssets) {
    list.addRead(AssetObject, allAssetsInServiceQuery, "RETIRE_MISSING_ASSETS=on");
    list.add(AssetObject, "Retired__c", true, false, "RETIRE_MISSING_ASSETS=on");
  }
  return list.take();
}

}  // namespace salesforce
