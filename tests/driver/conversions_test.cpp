/*
 * Checks the two conversions that carry Salesforce accounts and contacts over to the RMM, and the
 * one that turns an RMM agent into a Salesforce asset. Expected records are built field by field
 * and compared whole, either through their JSON text or with the type's own equality, so that a
 * field the conversion sets unexpectedly shows up as well as one it misses. A second asset test
 * leaves the full sample aside and feeds small lists through the computed fields: processor name,
 * memory and disk totals, joined user names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/json/json.hpp"
#include "run/conversions.hpp"

namespace brindlesync {
namespace {

// Text that does not parse is recorded as a non-fatal failure and yields a default date, so the
// caller goes on without dereferencing an empty result.
platform::DateTime At(const char* text) {
  auto t = platform::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : platform::DateTime{};
}

TEST(ToNewRMMOrg, CarriesTheAccountIdentity) {
  // The rows run from a full account to one with an empty ID and negative numbers: the conversion
  // is expected to copy such values as they are, neither refusing nor correcting them.
  for (const salesforce::Account& a : std::vector<salesforce::Account>{
           {"001A", "001P", "Boulangerie Dupont", "3 rue des Lilas", 6000, "Nice", 552100554,
            "FR40552100554", "04 93 00 00 00", "dupont.example"},
           {"001B", "", "Sans parent", "", 0, "", 0, "", "", ""},
           {"", "", "", "", -12, "", -1, "", "", ""},
       }) {
    rmm::Organization want;
    want.ID = a.ID;
    want.OrgID = a.OrgID;
    want.Name = a.Name;
    want.Address = a.Address;
    want.PostalCode = a.PostalCode;
    want.City = a.City;
    want.Siren = a.Siren;
    want.TVA = a.TVA;
    want.Phone = a.Phone;
    want.Web = a.Web;
    const rmm::Organization got = toNewRMMOrg(a);
    // Compared through the JSON form, which holds every field (absent ones as null).
    EXPECT_EQ(platform::json::Encode(got).value(), platform::json::Encode(want).value()) << a.ID;
    // These lists are not part of an account, so they must stay absent, which is a different state
    // from present and empty.
    EXPECT_FALSE(got.Logo.has_value());
    EXPECT_FALSE(got.Users.has_value());
    EXPECT_FALSE(got.Agents.has_value());
  }
  // The literal text pins key names, key order and nulls. The comparison above encodes both sides
  // with the same encoder, so a renamed key would pass there and fail only here.
  EXPECT_EQ(platform::json::Encode(
                toNewRMMOrg({"001A", "001P", "N", "S", 75001, "Paris", 5, "T", "P", "W"}))
                .value(),
            R"({"id":"001A","id_organization":"001P","rmm_token":"","name":"N","address":"S",)"
            R"("postal_code":75001,"city":"Paris","siren_number":5,"tva_number":"T","phone":"P",)"
            R"("web_site":"W","logo":null,"agent_count":0,"agent_count_server":0,)"
            R"("agent_count_workstation":0,"Users":null,"Agents":null})");
}

TEST(ToNewRMMUser, TakesTheContactAndTheRunsChoices) {
  const salesforce::Contact contact{"003A",  "001A",  "Anne", "Martin",  "anne@example.com",
                                    "01 02", "06 07", "08",   "Gérante", "Direction"};
  struct Case {
    std::string agent;
    std::int32_t role;
    bool enable;
  };
  // An empty agent and role 0 are passed through like other values: the conversion puts no default
  // in their place.
  for (const Case& c : std::vector<Case>{{"agent-1", 2, true}, {"", 5, false}, {"", 0, true}}) {
    const rmm::User u = toNewRMMUser(contact, c.agent, c.role, c.enable);
    EXPECT_EQ(u.ID, "003A");
    EXPECT_EQ(u.OrgID, "001A");
    EXPECT_EQ(u.AgentID, c.agent);
    EXPECT_EQ(u.RoleID, c.role);
    // The type is not among the arguments and must keep its zero.
    EXPECT_EQ(u.TypeID, 0);
    EXPECT_EQ(u.Enable, c.enable);
    EXPECT_EQ(u.Email, "anne@example.com");
    EXPECT_EQ(u.Firstname, "Anne");
    EXPECT_EQ(u.Lastname, "Martin");
    EXPECT_EQ(u.Phone, "01 02");
    EXPECT_EQ(u.Mobile, "06 07");
    EXPECT_EQ(u.Fax, "08");
    EXPECT_EQ(u.Function, "Gérante");
    EXPECT_EQ(u.Service, "Direction");
    EXPECT_EQ(u.ResetToken, "");
    EXPECT_EQ(u.RoleName, "");
    EXPECT_FALSE(u.Avatar.has_value());
  }
}

// Builds an agent whose lists hold several entries, so that taking the first, adding up and
// joining give results that can be told apart.
rmm::Agent FullAgent() {
  rmm::Agent a;
  a.ID = "agent-1";
  a.OrgID = "001A";  // not carried
  a.UserID = "003A";
  a.LabelID = 4;
  a.Alive = true;
  rmm::Report& d = a.Data;
  d.Hostname = "PC-ACCUEIL";
  d.Domain = "dupont.local";
  d.CPUs = std::vector<rmm::CPU>{{"Intel i5", 3000, 6, 6}, {"Intel i7", 3600, 8, 16}};
  // The asset's memory is the sum of the last member of each entry: 4 + 4 + 8 = 16.
  d.RAMs = std::vector<rmm::RAM>{{"", "", "", 0, 4}, {"", "", "", 0, 4}, {"", "", "", 0, 8}};
  // Sizes are added across disks whatever their kind: 256000000000 + 1000000000000 =
  // 1256000000000.
  d.Disks = std::vector<rmm::Disk>{{"OK", 256000000000, "SSD", "S1", 2},
                                   {"OK", 1000000000000, "HDD", "S2", 1}};
  d.Vendor = "Dell Inc.";
  d.Model = "OptiPlex 3060";
  d.Serial = "7XK2Q";
  d.OSName = "Windows 10 Pro";
  d.OSVersion = "10.0.19045";
  d.OSCategory = "workstation";
  d.IsServer = true;
  d.Anydesk = 123;
  d.Usernames = std::vector<std::string>{"anne", "bob"};
  d.RebootNeeded = true;
  d.InstalledDate = At("2019-03-04T10:00:00+01:00");
  d.LastBootTime = At("1980-01-01T00:00:00Z");  // copied unchanged: the floor is the upsert's
  d.LastReport = At("2023-06-01T08:30:00.25+02:00");
  d.Timezone = "Europe/Paris";
  d.PublicIP = "203.0.113.7";
  d.VersionAgent = "2.4.1";
  return a;
}

TEST(ToNewSfAsset, MapsEveryField) {
  const rmm::Agent agent = FullAgent();
  salesforce::Asset want;
  want.ID = "agent-1";
  want.UserID = "003A";
  want.Hostname = "PC-ACCUEIL";
  want.Domain = "dupont.local";
  // The first processor alone names the asset's CPU; the i7 listed second leaves no trace.
  want.CPU = "Intel i5";
  want.RAM = 16;
  want.Disk = 1256000000000;
  want.Vendor = "Dell Inc.";
  want.Model = "OptiPlex 3060";
  want.Serial = "7XK2Q";
  want.OSName = "Windows 10 Pro";
  want.OSVersion = "10.0.19045";
  want.OSCategory = "workstation";
  want.IsServer = true;
  want.Usernames = "anne|bob";
  want.RebootNeeded = true;
  want.InstalledDate = agent.Data.InstalledDate;
  want.LastBootTime = agent.Data.LastBootTime;
  want.LastReport = agent.Data.LastReport;
  want.PublicIP = "203.0.113.7";
  want.VersionAgent = "2.4.1";
  const salesforce::Asset got = toNewSfAsset(agent);
  // Whole-record equality also covers the members left unset in the expected asset, which must
  // keep their defaults.
  EXPECT_EQ(got, want);
  // The sample's +01:00 is 3600 seconds. Checking it apart makes sure the date was not merely
  // turned into the same instant in UTC.
  EXPECT_EQ(got.InstalledDate.offset, 3600);  // the offset travels along
}

TEST(ToNewSfAsset, ComputedFields) {
  using Names = std::optional<std::vector<std::string>>;
  using CPUs = std::optional<std::vector<rmm::CPU>>;
  using RAMs = std::optional<std::vector<rmm::RAM>>;
  using Disks = std::optional<std::vector<rmm::Disk>>;
  struct Case {
    std::string name;
    CPUs cpus;
    RAMs rams;
    Disks disks;
    Names names;
    std::string cpu;
    std::int64_t ram;
    std::int64_t disk;
    std::string usernames;
  };
  // An empty first CPU name gives an empty result rather than falling through to "B", and names
  // are joined with a bar without trimming, escaping or dropping blanks. Memory of -1 and 1 adds
  // up to 0. In the last row two modules of 4294967296 make 8589934592, which would be lost in 32
  // bits, and the odd final 1 of the disk total would be lost in a double.
  for (const Case& c : std::vector<Case>{
           {"absent lists", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", 0, 0, ""},
           {"empty lists", CPUs(std::in_place), RAMs(std::in_place), Disks(std::in_place),
            Names(std::in_place), "", 0, 0, ""},
           {"one of each", CPUs{{{"A", 1, 1, 1}}}, RAMs{{{"", "", "", 0, 8}}},
            Disks{{{"", 500, "", "", 0}}}, Names{{"anne"}}, "A", 8, 500, "anne"},
           {"names kept as they are", CPUs{{{"", 0, 0, 0}, {"B", 0, 0, 0}}},
            RAMs{{{"", "", "", 0, -1}, {"", "", "", 0, 1}}}, std::nullopt,
            Names{{" a ", "b|c", "", "d"}}, "", 0, 0, " a |b|c||d"},
           {"64-bit sums", std::nullopt,
            RAMs{{{"", "", "", 0, 4294967296}, {"", "", "", 0, 4294967296}}},
            Disks{{{"", 9000000000000000000, "", "", 0}, {"", 1, "", "", 0}}}, std::nullopt, "",
            8589934592, 9000000000000000001, ""},
       }) {
    rmm::Agent a;
    a.Data.CPUs = c.cpus;
    a.Data.RAMs = c.rams;
    a.Data.Disks = c.disks;
    a.Data.Usernames = c.names;
    const salesforce::Asset got = toNewSfAsset(a);
    EXPECT_EQ(got.CPU, c.cpu) << c.name;
    EXPECT_EQ(got.RAM, c.ram) << c.name;
    EXPECT_EQ(got.Disk, c.disk) << c.name;
    EXPECT_EQ(got.Usernames, c.usernames) << c.name;
    EXPECT_EQ(got.SalesForceID, "") << c.name;
  }
}

}  // namespace
}  // namespace brindlesync
