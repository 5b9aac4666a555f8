#include "salesforce/updateAssets.hpp"

#include <utility>

namespace salesforce {

platform::DateTime assetDateFloor() { return platform::DateTimeUTC(1990, 10, 15, 0, 0, 0); }

std::string cutToUnits(std::string_view text, std::size_t length) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;     // inside a character
    units += (c & 0xF8) == 0xF0 ? 2 : 1;  // beyond the BMP: two UTF-16 units
    if (units > length) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string assetName(std::string_view hostname) {
  // A fully qualified host name can pass 80 characters. Sent whole, it would have the record
  // refused on both attempts and the computer missing from the org; cut, the record is written
  // and its External ID still names the agent exactly.
  return cutToUnits(hostname, AssetNameLength);
}

namespace {

// The characters the text field `name` holds; every field of AssetTextFields is found.
constexpr std::size_t lengthOf(std::string_view name) {
  for (const AssetTextField& field : AssetTextFields) {
    if (field.name == name) return field.length;
  }
  return std::string_view::npos;
}

// An inventory value longer than its field (two IPv6 addresses in PublicIP__c, a long domain)
// would cost the whole computer, as an overlong host name would: it is cut like Name.
std::string fit(std::string_view name, std::string_view value) {
  return cutToUnits(value, lengthOf(name));
}

bool isAddressSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t'; }

}  // namespace

std::string cutAddressList(std::string_view value, std::size_t units) {
  std::string cut = cutToUnits(value, units);
  if (cut.size() == value.size()) return cut;
  // Cut inside an address, it would be another valid address (2001:db8:85a3:: of
  // 2001:db8:85a3::8a2e:370:7334): the list ends with the last address that fits whole.
  if (!isAddressSeparator(value[cut.size()])) {
    std::size_t at = cut.size();
    while (at > 0 && !isAddressSeparator(cut[at - 1])) --at;
    // One token longer than the field is no address: cut as any text is.
    if (at == 0) return cut;
    cut.resize(at);
  }
  while (!cut.empty() && isAddressSeparator(cut.back())) cut.pop_back();
  return cut;
}

namespace {}  // namespace

larkspur::SObject assetRecord(Asset asset, std::string_view orgID) {
  // Instants are compared, not texts: 01:00+02:00 on the floor's day lies before it.
  const platform::DateTime floor = assetDateFloor();
  for (platform::DateTime* date : {&asset.InstalledDate, &asset.LastBootTime, &asset.LastReport}) {
    if (platform::Before(*date, floor)) *date = floor;
  }

  larkspur::SObject record;
  record.setType("Asset_RMM__c");
  record.Set("ExternalIDField", "ExternalID__c");
  record.Set("ExternalID__c", asset.ID)
      .Set("Compte__c", std::string(orgID))
      .Set("Contact__c", asset.UserID)
      .Set("Name", assetName(asset.Hostname))
      .Set("Domain__c", fit("Domain__c", asset.Domain))
      .Set("CPU__c", fit("CPU__c", asset.CPU))
      .Set("RAM__c", asset.RAM)
      .Set("Disk__c", asset.Disk)
      .Set("Vendor__c", fit("Vendor__c", asset.Vendor))
      .Set("Model__c", fit("Model__c", asset.Model))
      .Set("Serial__c", fit("Serial__c", asset.Serial))
      .Set("OSName__c", fit("OSName__c", asset.OSName))
      .Set("OSVersion__c", fit("OSVersion__c", asset.OSVersion))
      .Set("OSCategory__c", fit("OSCategory__c", asset.OSCategory))
      .Set("IsServer__c", asset.IsServer)
      .Set("Usernames__c", fit("Usernames__c", asset.Usernames))
      .Set("RebootNeeded__c", asset.RebootNeeded)
      .Set("InstalledDate__c", asset.InstalledDate)
      .Set("LastBootTime__c", asset.LastBootTime)
      .Set("LastReport__c", asset.LastReport)
      .Set("PublicIP__c", cutAddressList(asset.PublicIP, lengthOf("PublicIP__c")))
      .Set("VersionAgent__c", fit("VersionAgent__c", asset.VersionAgent));
  if (asset.InService) record.Set("Retired__c", false).Set("RetiredOn__c", nullptr);
  return record;
}

UpsertOutcome UpsertAsset(larkspur::Client& Cli, Asset asset, std::string_view orgID) {
  larkspur::SObject record = assetRecord(std::move(asset), orgID);
  if (record.Upsert(&Cli, AssetWriteKind) != nullptr) return UpsertOutcome::written;

  // A contact the org does not know makes the whole record fail; without the link the computer
  // is still recorded. Whatever the first failure was, one more attempt is made, and its outcome
  // is the client's to log.
  record.Set("Contact__c", "");
  return record.Upsert(&Cli, AssetWriteKind) != nullptr ? UpsertOutcome::writtenWithoutContact
                                                        : UpsertOutcome::failed;
}

}  // namespace salesforce
