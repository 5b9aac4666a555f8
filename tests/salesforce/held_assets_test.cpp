// The records as the org holds them, compared with what a write would send, field by field as
// Salesforce stores each type.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "larkspur/sobject.hpp"
#include "salesforce/heldAssets.hpp"
#include "salesforce/updateAssets.hpp"

namespace salesforce {
namespace {

// What the job sends for a computer of the account 0015E00001Dm001QAK.
AssetRecord Sent() {
  Asset asset;
  asset.ID = "agent-1";
  asset.UserID = "0035E00001Ct001";  // 15 characters, as the RMM holds it
  asset.Hostname = "pc-01";
  asset.Domain = "";
  asset.CPU = "Intel";
  asset.RAM = 8;
  asset.Disk = 256;
  asset.Serial = "SN-1";
  asset.IsServer = false;
  asset.RebootNeeded = true;
  asset.InstalledDate = platform::DateTimeUTC(2024, 1, 2, 10, 0, 0);
  asset.LastBootTime = platform::DateTimeUTC(2024, 5, 6, 7, 8, 9);
  asset.LastReport = *platform::ParseRFC3339("2024-05-06T09:08:09.250+02:00");
  asset.PublicIP = "203.0.113.5";
  return assetOf(asset, "0015E00001Dm001QAK");
}

// The record as a query answers it after that write.
larkspur::Table Stored() {
  return {{"ExternalID__c", "agent-1"},
          {"Compte__c", "0015E00001Dm001QAK"},
          {"Contact__c", "0035E00001Ct001AAA"},  // read back in 18 characters
          {"Name", "pc-01"},
          {"Domain__c", nullptr},  // empty text is stored as null
          {"CPU__c", "Intel"},
          {"RAM__c", 8.0},
          {"Disk__c", 256.0},
          {"Vendor__c", nullptr},
          {"Model__c", nullptr},
          {"Serial__c", "SN-1"},
          {"OSName__c", nullptr},
          {"OSVersion__c", nullptr},
          {"OSCategory__c", nullptr},
          {"IsServer__c", false},
          {"Usernames__c", nullptr},
          {"RebootNeeded__c", true},
          {"InstalledDate__c", "2024-01-02T10:00:00.000+0000"},
          {"LastBootTime__c", "2024-05-06T07:08:09.000+0000"},
          {"LastReport__c", "2024-05-06T07:08:09.250+0000"},  // written with +02:00
          {"PublicIP__c", "203.0.113.5"},
          {"VersionAgent__c", nullptr}};
}

TEST(HeldAssetsTest, ARecordAsSalesforceReadsItBackHoldsWhatTheWriteSends) {
  EXPECT_TRUE(holdsAlready(heldFrom(larkspur::SObject(Stored())), Sent()));
}

TEST(HeldAssetsTest, EachDifferenceOrUncertaintyIsAChange) {
  struct Case {
    const char* field;
    larkspur::Value held;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Name", "pc-02", false},
      {"Name", "PC-01", false},
      {"Domain__c", "", true},
      {"Domain__c", "corp", false},
      {"RAM__c", 8.5, false},
      {"RAM__c", std::int64_t{8}, true},
      {"RAM__c", nullptr, false},
      {"RAM__c", "8", false},
      {"Disk__c", 1e300, false},
      {"Compte__c", "0015E00001Dm001", true},
      {"Compte__c", "0015E00001Dm002QAK", false},
      {"Contact__c", nullptr, false},
      {"Contact__c", "0035E00001Ct001", true},
      {"Contact__c", "0035e00001ct001AAA", false},  // Ids are case-sensitive
      {"IsServer__c", nullptr, true},
      {"IsServer__c", true, false},
      {"LastReport__c", "2024-05-06T09:08:09+02:00", true},
      {"LastReport__c", "2024-05-06T07:08:10.000+0000", false},
      {"LastReport__c", "yesterday", false},
      {"LastReport__c", nullptr, false},
      {"InstalledDate__c", "2024-01-02T10:00:00Z", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    larkspur::Table stored = Stored();
    stored[c.field] = c.held;
    EXPECT_EQ(holdsAlready(heldFrom(larkspur::SObject(stored)), Sent()), c.same);
  }
}

// A contact that is no Contact Id is refused and the record written without it: as no contact.
TEST(HeldAssetsTest, AContactThatIsNoContactIdComparesAsNone) {
  AssetRecord sent = Sent();
  sent.Contact = "rmm-user-12";
  larkspur::Table stored = Stored();
  stored["Contact__c"] = nullptr;
  EXPECT_TRUE(holdsAlready(heldFrom(larkspur::SObject(stored)), sent));
  stored["Contact__c"] = "0035E00001Ct001AAA";
  EXPECT_FALSE(holdsAlready(heldFrom(larkspur::SObject(stored)), sent));
}

TEST(HeldAssetsTest, TextComparesAsCutToItsField) {
  AssetRecord sent = Sent();
  const std::string longName(100, 'x');
  sent.Name = longName;
  cutToFields(sent);
  larkspur::Table stored = Stored();
  stored["Name"] = longName.substr(0, 80);
  EXPECT_TRUE(holdsAlready(heldFrom(larkspur::SObject(stored)), sent));
  stored["Name"] = longName;  // held longer than the field (set by another way): cut the same
  EXPECT_TRUE(holdsAlready(heldFrom(larkspur::SObject(stored)), sent));
}

TEST(HeldAssetsTest, TheDepartureFieldsCountWhenTheWriteCarriesThem) {
  AssetRecord sent = Sent();
  sent.Retired = false;  // the run retires computers: it says this one is in service
  larkspur::Table stored = Stored();
  EXPECT_TRUE(holdsAlready(heldFrom(larkspur::SObject(stored)), sent));  // never retired
  stored["Retired__c"] = true;
  stored["RetiredOn__c"] = "2026-01-05";
  EXPECT_FALSE(holdsAlready(heldFrom(larkspur::SObject(stored)), sent));
  // Without the setting the write carries neither field.
  EXPECT_TRUE(holdsAlready(heldFrom(larkspur::SObject(stored)), Sent()));
}

TEST(HeldAssetsTest, TheQueryNamesEveryFieldWrittenAndTheAccount) {
  const std::string one = heldAssetsQuery({}, std::string_view("001'x"));
  EXPECT_EQ(one.rfind("SELECT ExternalID__c, Compte__c, Contact__c, Name, ", 0), 0u) << one;
  EXPECT_NE(one.find(", VersionAgent__c FROM Asset_RMM__c WHERE Compte__c = '001\\'x'"),
            std::string::npos)
      << one;
  EXPECT_EQ(one.find("Retired__c"), std::string::npos);
  const std::string all = heldAssetsQuery({.service = true}, std::nullopt);
  EXPECT_NE(all.find(", Retired__c, RetiredOn__c FROM Asset_RMM__c"), std::string::npos) << all;
  EXPECT_EQ(all.find("WHERE"), std::string::npos);
  const std::string serial = heldAssetsQuery({.serial = true}, std::nullopt);
  EXPECT_EQ(serial.rfind("SELECT Id, ExternalID__c, ", 0), 0u) << serial;
  EXPECT_NE(serial.find(", Retired__c, RetiredOn__c, PreviousAgentIDs__c, ReplacedBy__c FROM"),
            std::string::npos)
      << serial;
}

TEST(HeldAssetsTest, InServiceAreTheAccountsRecordsNotRetired) {
  HeldAssets held;
  for (const auto& [id, account, retired] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"a", "0015E00001Dm001QAK", false},
           {"b", "0015E00001Dm001", false},
           {"c", "0015E00001Dm001QAK", true},
           {"d", "0015E00001Dm002QAK", false}}) {
    HeldAsset asset;
    asset.record.ExternalID = id;
    asset.record.Account = account;
    asset.record.Retired = retired;
    held[id] = asset;
  }
  EXPECT_EQ(inServiceOf(held, "0015E00001Dm001QAK"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace salesforce
