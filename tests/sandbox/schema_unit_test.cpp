// The org's schema read from the repository's Salesforce project, and its option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"
#include "sf_checks.hpp"
#include "sf_schema.hpp"

namespace sandbox {
namespace {

// Calls the option parser and the schema loader directly, with no sandbox process, and checks what
// they make of the repository's own project. Options are parsed first, since their metadata folder
// and planted changes are what the loader and ApplySchemaChanges take. The loaded schema is then
// read through Field, which gives a null pointer for an unknown field. The expected lengths and
// counts follow the project's files, so a field added to Asset_RMM__c means an update here.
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

// Follows the planted changes from the command line to the schema: parsed into lists, then applied
// to a freshly loaded schema, whose state before and after is compared.
TEST(SandboxSchemaOptions, PlantedChangesAreCollectedAndApplied) {
  std::string error;
  auto options = ParseOptions(
      {"--data", "d", "--drop-field", "Asset_RMM__c.Serial__c", "--drop-field", "Account.Siren__c",
       "--read-only-field", "Asset_RMM__c.CPU__c", "--ordinary-external-id"},
      error);
  ASSERT_TRUE(options) << error;
  const SchemaChanges& changes = options->schema_changes;
  // A repeated option adds to the list, in the order given, and does not replace the earlier
  // value.
  EXPECT_EQ(changes.dropped,
            (std::vector<std::string>{"Asset_RMM__c.Serial__c", "Account.Siren__c"}));
  EXPECT_EQ(changes.read_only, std::vector<std::string>{"Asset_RMM__c.CPU__c"});
  EXPECT_TRUE(changes.ordinary_external_id);
  EXPECT_FALSE(ParseOptions({"--data", "d", "--drop-field"}, error));

  auto schema = LoadSchema(DefaultMetadataDir(), error);
  ASSERT_TRUE(schema) << error;
  const FieldSpec* key = schema->Field("Asset_RMM__c", "ExternalID__c");
  ASSERT_NE(key, nullptr);
  // The starting state is checked so that the cleared flags below can only come from the change.
  EXPECT_TRUE(key->external_id && key->unique);
  ASSERT_TRUE(ApplySchemaChanges(*schema, changes, error)) << error;
  EXPECT_EQ(schema->Field("Asset_RMM__c", "Serial__c"), nullptr);
  EXPECT_EQ(schema->Field("Account", "Siren__c"), nullptr);
  const FieldSpec* cpu = schema->Field("Asset_RMM__c", "CPU__c");
  ASSERT_NE(cpu, nullptr);
  EXPECT_TRUE(cpu->readable);
  EXPECT_FALSE(cpu->editable);
  // Looked up again, because the earlier pointer was taken before the schema was changed.
  key = schema->Field("Asset_RMM__c", "ExternalID__c");
  EXPECT_FALSE(key->external_id || key->unique);
  // A change naming no field of the schema is refused, and says which.
  SchemaChanges unknown;
  unknown.read_only = {"Asset_RMM__c.Serial__c"};  // dropped above
  // The schema passed in is the one already changed, in which Serial__c no longer exists, so even
  // a field of the project counts as unknown.
  EXPECT_FALSE(ApplySchemaChanges(*schema, unknown, error));
  EXPECT_NE(error.find("Asset_RMM__c.Serial__c"), std::string::npos);
}

TEST(SandboxSchemaLoad, TheAssetObjectComesFromTheProject) {
  std::string error;
  auto schema = LoadSchema(DefaultMetadataDir(), error);
  ASSERT_TRUE(schema) << error;
  const auto& asset = schema->objects.at("Asset_RMM__c");
  EXPECT_EQ(asset.size(), 27u);  // Name and the 26 custom fields
  struct Expect {
    const char* name;
    FieldSpec::Type type;
    long length;
    int precision;
  };
  using T = FieldSpec::Type;
  // Only the two text types have a length and only numbers a precision; the others are expected to
  // carry 0. The precision of 18 on RAM__c is what lets 1e17 through in the upsert tests.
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
  // The label, not the API name, is what the refusal messages begin with, as in "Serial Number:
  // data value too large".
  EXPECT_EQ(schema->Field("Asset_RMM__c", "Serial__c")->label, "Serial Number");
  // Read, never edited: the fields of the queries, and the exclusion flags, which the
  // administrators' permission set lets them edit: the user holds the sets that grant the API
  // only, the integration user's.
  for (const auto& [object, field] :
       {std::pair{"Account", "Siren__c"}, std::pair{"Account", "Phone"},
        std::pair{"Contact", "Statut_du_contact__c"}, std::pair{"Account", "RMM_Sync_Excluded__c"},
        std::pair{"Asset_RMM__c", "Sync_Excluded__c"}}) {
    const FieldSpec* spec = schema->Field(object, field);
    ASSERT_NE(spec, nullptr) << field;
    // Both halves matter: a field without any grant would also be not editable, but the queries
    // could not read it.
    EXPECT_TRUE(spec->readable && !spec->editable) << field;
  }
  EXPECT_EQ(schema->Field("Asset_RMM__c", "Colour__c"), nullptr);
}

TEST(SandboxSchemaLoad, LengthsAreCountedInUtf16Units) {
  EXPECT_EQ(SalesforceLength(""), 0u);
  EXPECT_EQ(SalesforceLength("abc"), 3u);
  // Nine characters in eleven bytes: each é takes two bytes in UTF-8 but one unit in UTF-16.
  EXPECT_EQ(SalesforceLength("D\xC3\xA9sactiv\xC3\xA9"), 9u);
  // One character in four bytes; beyond U+FFFF, UTF-16 needs a surrogate pair, hence 2.
  EXPECT_EQ(SalesforceLength("\xF0\x9D\x84\x9E"), 2u);
}

}  // namespace
}  // namespace sandbox
