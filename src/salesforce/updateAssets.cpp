#include "salesforce/updateAssets.hpp"

#include "salesforce/assetWriter.hpp"

#include <utility>

namespace salesforce {

platform::DateTime assetDateFloor() { return platform::DateTimeUTC(1990, 10, 15, 0, 0, 0); }

std::string assetName(std::string_view hostname) {
  // A fully qualified host name can pass 80 characters. Sent whole, it would have the record
  // refused on both attempts and the computer missing from the org; cut, the record is written
  // and its External ID still names the agent exactly.
  return cutToUnits(hostname, AssetNameLength);
}

AssetRecord assetOf(Asset asset, std::string_view orgID) {
  // Instants are compared, not texts: 01:00+02:00 on the floor's day lies before it.
  const platform::DateTime floor = assetDateFloor();
  for (platform::DateTime* date : {&asset.InstalledDate, &asset.LastBootTime, &asset.LastReport}) {
    if (platform::Before(*date, floor)) *date = floor;
  }
  AssetRecord record;
  record.ExternalID = std::move(asset.ID);
  record.Account = std::string(orgID);
  record.Contact = std::move(asset.UserID);
  record.Name = std::move(asset.Hostname);
  record.Domain = std::move(asset.Domain);
  record.CPU = std::move(asset.CPU);
  record.RAM = asset.RAM;
  record.Disk = asset.Disk;
  record.Vendor = std::move(asset.Vendor);
  record.Model = std::move(asset.Model);
  record.Serial = std::move(asset.Serial);
  record.OSName = std::move(asset.OSName);
  record.OSVersion = std::move(asset.OSVersion);
  record.OSCategory = std::move(asset.OSCategory);
  record.IsServer = asset.IsServer;
  record.Usernames = std::move(asset.Usernames);
  record.RebootNeeded = asset.RebootNeeded;
  record.InstalledDate = asset.InstalledDate;
  record.LastBootTime = asset.LastBootTime;
  record.LastReport = asset.LastReport;
  record.PublicIP = std::move(asset.PublicIP);
  record.VersionAgent = std::move(asset.VersionAgent);
  if (asset.InService) record.Retired = false;
  cutToFields(record);
  return record;
}

larkspur::SObject assetRecord(Asset asset, std::string_view orgID) {
  return toSObject(assetOf(std::move(asset), orgID));
}

UpsertOutcome UpsertAsset(larkspur::Client& Cli, Asset asset, std::string_view orgID) {
  // The asset write path's rule one account at a time: a contact the org does not know makes the
  // whole record fail, and without the link the computer is still recorded, so whatever the first
  // failure was one more attempt is made without it; the client logs each failure.
  AssetTally outcome;
  AssetWriter writer(&Cli, WritePolicy::OneAtATime(), outcome);
  writer.Add(std::move(asset), orgID);
  writer.Finish();
  if (outcome.ok > 0) return UpsertOutcome::written;
  return outcome.withoutContact > 0 ? UpsertOutcome::writtenWithoutContact : UpsertOutcome::failed;
}

}  // namespace salesforce
