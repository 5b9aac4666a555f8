// The describe of an object as the check reads it, and the fields a run uses with each setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "salesforce/describe.hpp"
#include "salesforce/fieldsInUse.hpp"

namespace salesforce {
namespace {

TEST(Describe, DecodesTheFieldsAndTheirFlagsAndIgnoresTheRest) {
  const std::string body = R"({"name":"Asset_RMM__c","custom":true,"childRelationships":[],
    "fields":[
      {"name":"ExternalID__c","type":"string","length":64,"createable":true,"updateable":true,
       "externalId":true,"unique":true,"nillable":true,"referenceTo":[],"label":"External ID"},
      {"name":"Compte__c","type":"reference","length":18,"createable":false,"updateable":true,
       "externalId":false,"unique":false,"nillable":true,"referenceTo":["Account"]},
      {"name":"Id","type":"id","length":18,"createable":false,"updateable":false}
    ]})";
  auto described = decodeDescribe(body);
  ASSERT_TRUE(described) << described.error().Text();
  EXPECT_EQ(described->name, "Asset_RMM__c");
  ASSERT_EQ(described->fields.size(), 3u);
  const DescribedField* key = described->Field("ExternalID__c");
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->createable && key->updateable && key->externalId && key->unique);
  EXPECT_EQ(key->length, 64);
  const DescribedField* account = described->Field("Compte__c");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->type, "reference");
  EXPECT_FALSE(account->createable);
  EXPECT_TRUE(account->updateable);
  const DescribedField* id = described->Field("Id");
  ASSERT_NE(id, nullptr);
  EXPECT_FALSE(id->externalId || id->unique);  // absent flags read as false
  EXPECT_EQ(described->Field("Serial__c"), nullptr);
}

TEST(Describe, AnswersThatAreNoDescribeAreErrors) {
  for (const std::string body : {"", "not json", R"({"fields":"none"})", R"([{"name":"x"}])",
                                 R"({"fields":[{"name":1}]})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeDescribe(body));
  }
}

TEST(SelectedFields, ReadsTheListBetweenSelectAndFrom) {
  EXPECT_EQ(selectedFields("SELECT Id, Name,Phone FROM Account WHERE Type = 'x'"),
            (std::vector<std::string>{"Id", "Name", "Phone"}));
  EXPECT_TRUE(selectedFields("DELETE Account").empty());
}

// A field's use with the given settings; none when the run does not use it.
std::optional<FieldInUse> useOf(const FieldOptions& options, const std::string& object,
                                const std::string& name) {
  for (const FieldInUse& f : FieldsInUse(options)) {
    if (f.object == object && f.name == name) return f;
  }
  return std::nullopt;
}

TEST(FieldsInUse, FollowTheQueriesTheAssetTableAndTheSettings) {
  const FieldOptions plain;
  FieldOptions fleet;
  fleet.fleet = true;
  FieldOptions changes;
  changes.writeChangesOnly = true;
  FieldOptions serial;
  serial.matchBySerial = true;
  FieldOptions retire;
  retire.retireMissingAssets = true;
  FieldOptions exclusions;
  exclusions.honourExclusions = true;
  struct Case {
    std::string what;
    FieldOptions options;
    std::string object;
    std::string field;
    bool used;
    bool read;
    bool written;
    std::string setting;
  };
  const std::vector<Case> cases = {
      {"the account query's compound address", plain, "Account", "BillingAddress", true, true,
       false, ""},
      {"a custom account field", plain, "Account", "Siren__c", true, true, false, ""},
      {"the account type its condition compares", plain, "Account", "Type", true, true, false, ""},
      {"the contact status its condition compares", plain, "Contact", "Statut_du_contact__c", true,
       true, false, ""},
      {"a contact field", fleet, "Contact", "MobilePhone", true, true, false, ""},
      {"the external Id, written", plain, "Asset_RMM__c", "ExternalID__c", true, false, true, ""},
      {"a listing field, written only", plain, "Asset_RMM__c", "Serial__c", true, false, true, ""},
      {"read back with WRITE_CHANGES_ONLY", changes, "Asset_RMM__c", "Serial__c", true, true, true,
       ""},
      {"no departure field by default", plain, "Asset_RMM__c", "Retired__c", false, false, false,
       ""},
      {"departures read and write Retired__c", retire, "Asset_RMM__c", "Retired__c", true, true,
       true, "RETIRE_MISSING_ASSETS=on"},
      {"and write RetiredOn__c", retire, "Asset_RMM__c", "RetiredOn__c", true, false, true,
       "RETIRE_MISSING_ASSETS=on"},
      {"no serial field by default", plain, "Asset_RMM__c", "PreviousAgentIDs__c", false, false,
       false, ""},
      {"MATCH_BY_SERIAL reads and writes the former Ids", serial, "Asset_RMM__c",
       "PreviousAgentIDs__c", true, true, true, "MATCH_BY_SERIAL=on"},
      {"and the replacement link", serial, "Asset_RMM__c", "ReplacedBy__c", true, true, true,
       "MATCH_BY_SERIAL=on"},
      {"and the records' Id", serial, "Asset_RMM__c", "Id", true, true, false,
       "MATCH_BY_SERIAL=on"},
      {"no exclusion flag by default", plain, "Account", "RMM_Sync_Excluded__c", false, false,
       false, ""},
      {"HONOUR_EXCLUSIONS reads the account's flag", exclusions, "Account", "RMM_Sync_Excluded__c",
       true, true, false, "HONOUR_EXCLUSIONS=on"},
      {"and the asset's, never writing it", exclusions, "Asset_RMM__c", "Sync_Excluded__c", true,
       true, false, "HONOUR_EXCLUSIONS=on"},
      {"and reads the records back", exclusions, "Asset_RMM__c", "Serial__c", true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto use = useOf(c.options, c.object, c.field);
    ASSERT_EQ(use.has_value(), c.used);
    if (!use) continue;
    EXPECT_EQ(use->read, c.read);
    EXPECT_EQ(use->written, c.written);
    EXPECT_EQ(use->setting, c.setting);
  }
}

TEST(FieldsInUse, EachFieldOnceInObjectOrder) {
  FieldOptions all;
  all.fleet = all.writeChangesOnly = all.matchBySerial = all.retireMissingAssets = true;
  const std::vector<FieldInUse> fields = FieldsInUse(all);
  const std::vector<std::string> order = {"Account", "Contact", "Asset_RMM__c"};
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto rank = [&](const FieldInUse& f) {
      return std::find(order.begin(), order.end(), f.object) - order.begin();
    };
    EXPECT_LE(rank(fields[i - 1]), rank(fields[i])) << fields[i].name;
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(fields[j].object == fields[i].object && fields[j].name == fields[i].name)
          << fields[i].object << "." << fields[i].name;
    }
  }
  // Every field of the asset table is written with every setting on.
  EXPECT_EQ(
      std::count_if(fields.begin(), fields.end(), [](const FieldInUse& f) { return f.written; }),
      26);
}

}  // namespace
}  // namespace salesforce
