// The org's schema read from the repository's Salesforce project, and its option.
#include <gtest/gtest.h>

#include <string>

#include "options.hpp"
#include "sf_checks.hpp"
#include "sf_schema.hpp"

namespace sandbox {
namespace {

TEST(SandboxSchemaOptions, MetadataDefaultsToTheCheckoutsProject) {
  std::string error;
  auto defaults = ParseOptions({"--data", "d"}, error);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->metadata_dir, DefaultMetadataDir());
  EXPECT_TRUE(DefaultMetadataDir().ends_with("/salesforce/force-app"));
  auto given = ParseOptions({"--data", "d", "--metadata", "/srv/org/force-app"}, error);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->metadata_dir, "/srv/org/force-app");
  EXPECT_FALSE(ParseOptions({"--data", "d", "--metadata"}, error));
  auto generate = ParseOptions({"--generate", "1", "2", "3", "--overlong", "2"}, error);
  ASSERT_TRUE(generate);
  EXPECT_EQ(generate->generate_overlong, 2);
}

TEST(SandboxSchemaLoad, TheAssetObjectComesFromTheProject) {
  std::string error;
  auto schema = LoadSchema(DefaultMetadataDir(), error);
  ASSERT_TRUE(schema) << error;
  const auto& asset = schema->objects.at("Asset_RMM__c");
  EXPECT_EQ(asset.size(), 26u);  // Name and the 25 custom fields
  struct Expect {
    const char* name;
    FieldSpec::Type type;
    long length;
    int precision;
  };
  using T = FieldSpec::Type;
  for (const Expect& e :
       {Expect{"Name", T::kText, 80, 0}, Expect{"ExternalID__c", T::kText, 64, 0},
        Expect{"Serial__c", T::kText, 255, 0}, Expect{"PublicIP__c", T::kText, 45, 0},
        Expect{"Usernames__c", T::kLongText, 32768, 0}, Expect{"RAM__c", T::kNumber, 0, 18},
        Expect{"Compte__c", T::kLookup, 0, 0}, Expect{"IsServer__c", T::kCheckbox, 0, 0},
        Expect{"LastReport__c", T::kDateTime, 0, 0}, Expect{"Retired__c", T::kCheckbox, 0, 0},
        Expect{"RetiredOn__c", T::kDate, 0, 0}}) {
    const FieldSpec* field = schema->Field("Asset_RMM__c", e.name);
    ASSERT_NE(field, nullptr) << e.name;
    EXPECT_EQ(field->type, e.type) << e.name;
    EXPECT_EQ(field->length, e.length) << e.name;
    EXPECT_EQ(field->precision, e.precision) << e.name;
    EXPECT_TRUE(field->editable && field->readable) << e.name;
  }
  EXPECT_EQ(schema->Field("Asset_RMM__c", "Serial__c")->label, "Serial Number");
  // Read, never edited: the fields of the queries.
  for (const auto& [object, field] :
       {std::pair{"Account", "Siren__c"}, std::pair{"Account", "Phone"},
        std::pair{"Contact", "Statut_du_contact__c"}}) {
    const FieldSpec* spec = schema->Field(object, field);
    ASSERT_NE(spec, nullptr) << field;
    EXPECT_TRUE(spec->readable && !spec->editable) << field;
  }
  EXPECT_EQ(schema->Field("Asset_RMM__c", "Colour__c"), nullptr);
}

TEST(SandboxSchemaLoad, LengthsAreCountedInUtf16Units) {
  EXPECT_EQ(SalesforceLength(""), 0u);
  EXPECT_EQ(SalesforceLength("abc"), 3u);
  EXPECT_EQ(SalesforceLength("D\xC3\xA9sactiv\xC3\xA9"), 9u);
  EXPECT_EQ(SalesforceLength("\xF0\x9D\x84\x9E"), 2u);
}

}  // namespace
}  // namespace sandbox
