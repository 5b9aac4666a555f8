/*
 * Builds the records that pass between the two systems: accounts and contacts become RMM
 * organisations and users, and agents become Salesforce assets. Each conversion owns its argument,
 * so it can move the strings out rather than copy them. Fields pass over one to one except in the
 * agent conversion, whose two helpers flatten lists into a single sum or string. No state is
 * shared, so calls need no particular order.
 */
#include "run/conversions.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace brindlesync {

namespace {

// Sums wrap around instead of overflowing: capacities come from outside and a sum past the
// 64-bit range must not be undefined behaviour.
template <class Item>
std::int64_t sumCapacities(const std::optional<std::vector<Item>>& items) {
  // An absent list leaves this at 0, so the result does not tell "not reported" from "reported
  // empty".
  std::uint64_t sum = 0;
  if (items) {
    // The cast makes the addition modulo 2^64, and a negative capacity still subtracts: 5 then -2
    // gives 3.
    for (const Item& item : *items) sum += static_cast<std::uint64_t>(item.Capacity);
  }
  return static_cast<std::int64_t>(sum);
}

std::string joinNames(const std::optional<std::vector<std::string>>& names) {
  std::string joined;
  // Absent and empty lists both give an empty string.
  if (!names) return joined;
  for (std::size_t i = 0; i < names->size(); ++i) {
    // The separator goes before each name but the first, so "ann" and "bob" give "ann|bob" and a
    // single name stays bare.
    if (i > 0) joined += '|';
    joined += (*names)[i];
  }
  return joined;
}

}  // namespace

rmm::Organization toNewRMMOrg(salesforce::Account account) {
  rmm::Organization org;
  org.ID = std::move(account.ID);
  org.OrgID = std::move(account.OrgID);
  org.Name = std::move(account.Name);
  org.Address = std::move(account.Address);
  org.PostalCode = account.PostalCode;
  org.City = std::move(account.City);
  org.Siren = account.Siren;
  org.TVA = std::move(account.TVA);
  org.Phone = std::move(account.Phone);
  org.Web = std::move(account.Web);
  return org;
}

rmm::User toNewRMMUser(salesforce::Contact contact, std::string AgentID, std::int32_t RoleID,
                       bool enable) {
  rmm::User user;
  user.ID = std::move(contact.ID);
  user.OrgID = std::move(contact.OrgID);
  user.AgentID = std::move(AgentID);
  user.RoleID = RoleID;
  user.TypeID = 0;
  user.Enable = enable;
  user.Email = std::move(contact.Email);
  user.Firstname = std::move(contact.FirstName);
  user.Lastname = std::move(contact.LastName);
  user.Phone = std::move(contact.Phone);
  user.Mobile = std::move(contact.Mobile);
  user.Fax = std::move(contact.Fax);
  user.Function = std::move(contact.Function);
  user.Service = std::move(contact.Service);
  return user;
}

salesforce::Asset toNewSfAsset(rmm::Agent agent) {
  // A reference into this function's own agent: the moves below empty it, so a field must be read
  // before it is moved.
  rmm::Report& data = agent.Data;
  salesforce::Asset asset;
  asset.ID = std::move(agent.ID);
  asset.UserID = std::move(agent.UserID);
  asset.Hostname = std::move(data.Hostname);
  asset.Domain = std::move(data.Domain);
  // Only the first processor, in the order the RMM listed them, is carried.
  if (data.CPUs && !data.CPUs->empty()) asset.CPU = std::move(data.CPUs->front().Model);
  asset.RAM = sumCapacities(data.RAMs);
  asset.Disk = sumCapacities(data.Disks);
  asset.Vendor = std::move(data.Vendor);
  asset.Model = std::move(data.Model);
  asset.Serial = std::move(data.Serial);
  asset.OSName = std::move(data.OSName);
  asset.OSVersion = std::move(data.OSVersion);
  asset.OSCategory = std::move(data.OSCategory);
  asset.IsServer = data.IsServer;
  asset.Usernames = joinNames(data.Usernames);
  asset.RebootNeeded = data.RebootNeeded;
  asset.InstalledDate = data.InstalledDate;
  asset.LastBootTime = data.LastBootTime;
  asset.LastReport = data.LastReport;
  asset.PublicIP = std::move(data.PublicIP);
  asset.VersionAgent = std::move(data.VersionAgent);
  return asset;
}

}  // namespace brindlesync
