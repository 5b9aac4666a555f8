// The job's own code against the metadata: the fields its upsert writes (one record at a time and
// in collections) are exactly the ones the permission set lets it edit, and the fields its three
// queries read are exactly the ones it may read. A field renamed, added or dropped on either
// side fails here.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "larkspur/collections.hpp"
#include "larkspur/sobject.hpp"
#include "metadata/project.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "salesforce/heldAssets.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/retireAssets.hpp"
#include "salesforce/updateAssets.hpp"

namespace metadata {
namespace {

constexpr std::string_view kPermissionSet = "Brindlesync_Integration";

// Standard fields every user who can read the object can read: no field-level security.
const std::set<std::string> kAlwaysReadable = {"Account.Id", "Account.Name", "Contact.Id",
                                               "Contact.FirstName", "Contact.LastName"};
// A compound field is read through its parts, every one of them.
const std::map<std::string, std::set<std::string>> kCompound = {
    {"Account.BillingAddress",
     {"Account.BillingStreet", "Account.BillingCity", "Account.BillingState",
      "Account.BillingPostalCode", "Account.BillingCountry"}}};

salesforce::Asset anAsset() {
  salesforce::Asset asset;
  asset.ID = "7c1e0001-0000-4000-8000-000000000001";
  asset.UserID = "0035E00001Ct001QAK";
  asset.Hostname = "PC-1";
  asset.Usernames = "a|b";
  asset.InService = true;
  return asset;
}

// The fields that say whether a computer is in service: written only by a run that retires
// computers the RMM no longer lists.
const std::set<std::string> kServiceFields = {"Retired__c", "RetiredOn__c"};
// Written only for a computer known again by its serial: by the re-key, and the link.
const std::set<std::string> kSerialFields = {"PreviousAgentIDs__c", "ReplacedBy__c"};

std::set<std::string> keysOf(const larkspur::Table& table) {
  std::set<std::string> keys;
  for (const auto& [key, value] : table) keys.insert(key);
  return keys;
}

// "Asset_RMM__c.X" for every field the permission set lets the job edit, and Name, which every
// user who may edit the record may edit.
std::set<std::string> editableAssetFields(const Project& project) {
  std::set<std::string> fields = {"Name"};
  for (const auto& [name, access] : project.fieldAccess(kPermissionSet)) {
    if (access.edit && name.starts_with("Asset_RMM__c.")) fields.insert(name.substr(13));
  }
  return fields;
}

TEST(MetadataAgreement, TheSingleUpsertWritesExactlyTheEditableFields) {
  const Project project = Project::Load(DefaultDir());
  const larkspur::SObject record = salesforce::assetRecord(anAsset(), "0015E00001Dm001QAK");
  EXPECT_EQ(record.Type(), "Asset_RMM__c");
  // The external Id travels in the address, the other fields in the body.
  std::set<std::string> written = keysOf(record.makeCopy());
  EXPECT_EQ(written.count(record.ExternalIDFieldName()), 0u);
  written.insert(record.ExternalIDFieldName());
  written.insert(kSerialFields.begin(), kSerialFields.end());
  EXPECT_EQ(written, editableAssetFields(project));
}

// Without retirement the upsert writes what it always did; the retirement writes its two fields
// by the external Id and nothing else.
TEST(MetadataAgreement, TheServiceFieldsAreWrittenOnlyWhenAsked) {
  const Project project = Project::Load(DefaultDir());
  salesforce::Asset plain = anAsset();
  plain.InService = false;
  const larkspur::SObject record = salesforce::assetRecord(plain, "0015E00001Dm001QAK");
  std::set<std::string> written = keysOf(record.makeCopy());
  written.insert(record.ExternalIDFieldName());
  for (const std::string& field : kServiceFields) {
    EXPECT_EQ(written.count(field), 0u) << field;
    written.insert(field);
  }
  written.insert(kSerialFields.begin(), kSerialFields.end());
  EXPECT_EQ(written, editableAssetFields(project));

  const larkspur::SObject retirement = salesforce::retirementRecord("agent-1", "2026-12-17");
  EXPECT_EQ(retirement.Type(), "Asset_RMM__c");
  EXPECT_EQ(retirement.ExternalIDFieldName(), "ExternalID__c");
  EXPECT_EQ(keysOf(retirement.makeCopy()), kServiceFields);
  EXPECT_EQ(childText(project.field("Asset_RMM__c", "RetiredOn__c")->root(), "type"), "Date");
  EXPECT_EQ(childText(project.field("Asset_RMM__c", "Retired__c")->root(), "type"), "Checkbox");
  EXPECT_EQ(childText(project.field("Asset_RMM__c", "Retired__c")->root(), "defaultValue"),
            "false");
}

TEST(MetadataAgreement, TheCollectionUpsertWritesExactlyTheEditableFields) {
  const Project project = Project::Load(DefaultDir());
  const larkspur::SObject record = salesforce::assetRecord(anAsset(), "0015E00001Dm001QAK");
  auto body = larkspur::collectionBody({record}, false);
  ASSERT_TRUE(body);
  platform::json::Value parsed;
  ASSERT_TRUE(platform::json::Decode(*body, parsed)) << *body;
  const larkspur::Value value = larkspur::Value::FromJson(parsed);
  const auto* request = value.As<larkspur::Table>();
  ASSERT_NE(request, nullptr);
  const auto* records = request->at("records").As<larkspur::List>();
  ASSERT_TRUE(records != nullptr && records->size() == 1u) << *body;
  std::set<std::string> written = keysOf(*records->front().As<larkspur::Table>());
  EXPECT_EQ(written.erase("attributes"), 1u);
  written.insert(kSerialFields.begin(), kSerialFields.end());
  EXPECT_EQ(written, editableAssetFields(project));
}

// The value kinds the upsert sends, against the types of the fields they land in.
TEST(MetadataAgreement, TheUpsertValuesSuitTheFieldTypes) {
  const Project project = Project::Load(DefaultDir());
  const larkspur::SObject record = salesforce::assetRecord(anAsset(), "0015E00001Dm001QAK");
  larkspur::Table fields = record.makeCopy();
  fields.insert_or_assign(record.ExternalIDFieldName(), record.ExternalID());
  for (const auto& [name, value] : fields) {
    if (name == "Name") {
      EXPECT_NE(value.As<std::string>(), nullptr);
      continue;
    }
    const File* file = project.field("Asset_RMM__c", name);
    ASSERT_NE(file, nullptr) << name;
    const std::string type = childText(file->root(), "type").value_or("");
    const bool text = type == "Text" || type == "LongTextArea" || type == "Lookup";
    EXPECT_EQ(value.As<std::string>() != nullptr, text) << name << " " << type;
    EXPECT_EQ(value.As<std::int64_t>() != nullptr, type == "Number") << name;
    EXPECT_EQ(value.As<bool>() != nullptr, type == "Checkbox") << name;
    EXPECT_EQ(value.As<platform::DateTime>() != nullptr, type == "DateTime") << name;
    // A record in service has no retirement date.
    if (type == "Date") {
      EXPECT_TRUE(value.IsNull()) << name;
    }
    if (type == "Number") {
      EXPECT_EQ(childText(file->root(), "scale"), "0") << name;
    }
  }
}

// No value the upsert writes is longer than its field: the job cuts each text to the length the
// metadata declares for it, so a changed length on either side fails here.
// The job's one table of the asset's fields is the org's schema: every field of the object is in
// it with its type (and a text with its length), and it holds no other.
TEST(MetadataAgreement, TheAssetFieldTableIsTheObjectsSchema) {
  const Project project = Project::Load(DefaultDir());
  using salesforce::FieldType;
  const std::map<std::string, FieldType> types = {
      {"Text", FieldType::Text},         {"LongTextArea", FieldType::Text},
      {"Lookup", FieldType::Lookup},     {"Number", FieldType::Number},
      {"Checkbox", FieldType::Checkbox}, {"DateTime", FieldType::DateTime},
      {"Date", FieldType::Date}};
  std::set<std::string> declared = {"Name"};  // the name field, which every object has
  // The exclusion flag is the administrators': the job only reads it, so the table of what it
  // writes need not hold it (when it does, with its type).
  const std::string onlyRead = "Sync_Excluded__c";
  for (const std::string& name : project.fieldsOf("Asset_RMM__c")) {
    const File* file = project.field("Asset_RMM__c", name);
    ASSERT_NE(file, nullptr) << name;
    if (name == onlyRead && salesforce::findAssetField(name) == nullptr) continue;
    declared.insert(name);
    const salesforce::AssetField* field = salesforce::findAssetField(name);
    ASSERT_NE(field, nullptr) << name << " is not in the job's table";
    const std::string type = childText(file->root(), "type").value_or("");
    const bool external = childText(file->root(), "externalId").value_or("") == "true";
    EXPECT_EQ(field->type, external ? FieldType::ExternalID : types.at(type)) << name;
    if (type == "Text" || type == "LongTextArea") {
      EXPECT_EQ(field->length, std::stoul(childText(file->root(), "length").value_or("0"))) << name;
    }
  }
  std::set<std::string> table;
  for (const salesforce::AssetField& field : salesforce::AssetFields) {
    table.insert(std::string(field.name));
  }
  EXPECT_EQ(table, declared);
}

TEST(MetadataAgreement, EveryTextIsCutToItsFieldsLength) {
  const Project project = Project::Load(DefaultDir());
  // The record's name field is a Text whose length Salesforce fixes at 80: none is declared.
  std::map<std::string, std::size_t> declared = {{"Name", 80}};
  for (const std::string& name : project.fieldsOf("Asset_RMM__c")) {
    const File* file = project.field("Asset_RMM__c", name);
    ASSERT_NE(file, nullptr) << name;
    const std::string type = childText(file->root(), "type").value_or("");
    // The external Id is the agent's Id: cut, it would name another record. The former Ids are
    // kept within their length by dropping the oldest whole, never cut.
    if ((type != "Text" && type != "LongTextArea") || name == "ExternalID__c" ||
        name == "PreviousAgentIDs__c") {
      continue;
    }
    declared[name] = std::stoul(childText(file->root(), "length").value_or("0"));
  }
  std::map<std::string, std::size_t> cut;
  for (const salesforce::AssetField& field : salesforce::AssetFields) {
    if (field.cut != salesforce::FieldCut::None) cut[std::string(field.name)] = field.length;
  }
  EXPECT_EQ(cut, declared);

  // The record itself: every text far over its length is sent at exactly that length.
  salesforce::Asset asset = anAsset();
  const std::string longer(40000, 'x');
  for (std::string* text : {&asset.Hostname, &asset.Domain, &asset.CPU, &asset.Vendor, &asset.Model,
                            &asset.Serial, &asset.OSName, &asset.OSVersion, &asset.OSCategory,
                            &asset.Usernames, &asset.PublicIP, &asset.VersionAgent}) {
    *text = longer;
  }
  const larkspur::SObject record = salesforce::assetRecord(asset, "0015E00001Dm001QAK");
  for (const auto& [name, length] : declared) {
    EXPECT_EQ(record.StringField(name).size(), length) << name;
  }
}

// The fields a query reads, as "Object.Field": its select list and the fields of its conditions,
// a relationship's field (Account.Type on Contact) on the related object.
std::set<std::string> fieldsRead(std::string_view soql) {
  std::string text(soql);
  const auto select = text.find("SELECT ") + 7;
  const auto from = text.find(" FROM ");
  const auto objectEnd = std::min(text.find(' ', from + 6), text.size());
  const std::string object = text.substr(from + 6, objectEnd - from - 6);
  std::set<std::string> fields;
  const std::string list = text.substr(select, from - select);
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(", ", start), list.size());
    fields.insert(object + "." + list.substr(start, comma - start));
    start = comma + 2;
  }
  // Literals out of the way, then every name compared with something.
  const std::string conditions =
      std::regex_replace(text.substr(objectEnd), std::regex(R"('(\\.|[^'\\])*')"), "''");
  static const std::regex compared(R"(([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?) *!?=)");
  for (std::sregex_iterator it(conditions.begin(), conditions.end(), compared), end; it != end;
       ++it) {
    const std::string name = (*it)[1];
    fields.insert(name.find('.') != std::string::npos ? name : object + "." + name);
  }
  return fields;
}

// With HONOUR_EXCLUSIONS=on the job reads the administrators' two exclusion flags, and only
// reads them: the account query and the held records' queries end their select lists with one.
std::string withFlag(std::string_view query, std::string_view flag) {
  std::string text(query);
  return text.insert(text.find(" FROM "), ", " + std::string(flag));
}
const std::string kExclusionsAccountQuery(salesforce::accountQueryWithExclusions);
constexpr std::string_view kAccountFlag = "Account.RMM_Sync_Excluded__c";
constexpr std::string_view kAssetFlag = "Asset_RMM__c.Sync_Excluded__c";

TEST(MetadataAgreement, TheQueryFieldsAreRead) {
  EXPECT_EQ(fieldsRead(salesforce::accountQuery),
            (std::set<std::string>{"Account.Id", "Account.Name", "Account.BillingAddress",
                                   "Account.Siren__c", "Account.VATNumber__c", "Account.Phone",
                                   "Account.Website", "Account.ParentId", "Account.Relation__c",
                                   "Account.Type"}));
  const std::set<std::string> contact = fieldsRead(salesforce::contactQuery("0015E00001Dm001QAK"));
  EXPECT_TRUE(contact.count("Contact.Statut_du_contact__c") && contact.count("Account.Type") &&
              contact.count("Contact.AccountId") && contact.count("Contact.Email"));
}

TEST(MetadataAgreement, TheQueriesReadExactlyTheReadableFields) {
  const Project project = Project::Load(DefaultDir());
  std::set<std::string> needed;
  for (const std::string& query :
       {std::string(salesforce::accountQuery), std::string(salesforce::allContactsQuery),
        salesforce::contactQuery("0015E00001Dm001QAK"), kExclusionsAccountQuery}) {
    for (const std::string& field : fieldsRead(query)) {
      if (kAlwaysReadable.count(field) != 0) continue;
      auto compound = kCompound.find(field);
      if (compound != kCompound.end()) {
        needed.insert(compound->second.begin(), compound->second.end());
      } else {
        needed.insert(field);
      }
    }
  }
  // Of the held records' fields the job edits every one but the flag it only reads.
  const std::string held = salesforce::heldAssetsQuery({}, std::nullopt);
  const std::string flagged = salesforce::heldAssetsQuery({false, false, true}, std::nullopt);
  EXPECT_EQ(flagged, withFlag(held, "Sync_Excluded__c"));
  for (const std::string& field : fieldsRead(flagged)) {
    if (fieldsRead(held).count(field) == 0) needed.insert(field);
  }
  EXPECT_EQ(needed.count(std::string(kAccountFlag)) + needed.count(std::string(kAssetFlag)), 2u);
  std::set<std::string> readOnly;
  for (const auto& [name, access] : project.fieldAccess(kPermissionSet)) {
    EXPECT_TRUE(access.read) << name;
    if (!access.edit) readOnly.insert(name);
  }
  EXPECT_EQ(readOnly, needed);
  // Every custom field read exists as a file of the project.
  for (const std::string& field : needed) {
    const auto dot = field.find('.');
    if (field.ends_with("__c")) {
      EXPECT_NE(project.field(field.substr(0, dot), field.substr(dot + 1)), nullptr) << field;
    }
  }
}

// The two exclusion flags: checkboxes that default to false (a record nobody marked is synced),
// read by the job with HONOUR_EXCLUSIONS=on and never written by it.
TEST(MetadataAgreement, TheExclusionFlagsAreReadAndNeverWritten) {
  const Project project = Project::Load(DefaultDir());
  EXPECT_EQ(kExclusionsAccountQuery, withFlag(salesforce::accountQuery, "RMM_Sync_Excluded__c"));
  EXPECT_EQ(fieldsRead(kExclusionsAccountQuery).count(std::string(kAccountFlag)), 1u);
  const auto access = project.fieldAccess(kPermissionSet);
  for (const std::string_view flag : {kAccountFlag, kAssetFlag}) {
    const std::string name(flag);
    const auto dot = name.find('.');
    const File* file = project.field(name.substr(0, dot), name.substr(dot + 1));
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(childText(file->root(), "type"), "Checkbox") << name;
    EXPECT_EQ(childText(file->root(), "defaultValue"), "false") << name;
    auto it = access.find(name);
    ASSERT_NE(it, access.end()) << name;
    EXPECT_TRUE(it->second.read) << name;
    EXPECT_FALSE(it->second.edit) << name;
  }
  // The upsert's encoder carries no flag, whatever the record.
  const larkspur::SObject record = salesforce::assetRecord(anAsset(), "0015E00001Dm001QAK");
  EXPECT_EQ(keysOf(record.makeCopy()).count("Sync_Excluded__c"), 0u);
}

// The queries of computers in service read only what the permission set lets the job read.
TEST(MetadataAgreement, TheQueriesOfComputersInServiceReadReadableFields) {
  const Project project = Project::Load(DefaultDir());
  const auto access = project.fieldAccess(kPermissionSet);
  for (const std::string& query : {std::string(salesforce::allAssetsInServiceQuery),
                                   salesforce::assetsInServiceQuery("0015E00001Dm001QAK")}) {
    const std::set<std::string> read = fieldsRead(query);
    EXPECT_EQ(read, (std::set<std::string>{"Asset_RMM__c.ExternalID__c", "Asset_RMM__c.Compte__c",
                                           "Asset_RMM__c.Retired__c"}))
        << query;
    for (const std::string& field : read) {
      auto it = access.find(field);
      EXPECT_TRUE(it != access.end() && it->second.read) << field;
    }
  }
}

// The reads of the records as the org holds them (WRITE_CHANGES_ONLY, MATCH_BY_SERIAL) take every
// field the job writes, each readable by the job.
TEST(MetadataAgreement, TheQueriesOfHeldRecordsReadReadableFields) {
  const Project project = Project::Load(DefaultDir());
  const auto access = project.fieldAccess(kPermissionSet);
  for (const salesforce::HeldFields more :
       {salesforce::HeldFields{}, salesforce::HeldFields{true, false},
        salesforce::HeldFields{false, true}}) {
    const std::string all = salesforce::heldAssetsQuery(more, std::nullopt);
    const std::string one =
        salesforce::heldAssetsQuery(more, std::string_view("0015E00001Dm001QAK"));
    const salesforce::HeldFields flagged{more.service, more.serial, true};
    for (const std::string& query :
         {all, one, salesforce::heldAssetsQuery(flagged, std::nullopt),
          salesforce::heldAssetsQuery(flagged, std::string_view("0015E00001Dm001QAK"))}) {
      const std::set<std::string> read = fieldsRead(query);
      for (const std::string& field : read) {
        // Every user reads a record's Id and name.
        if (field == "Asset_RMM__c.Id" || field == "Asset_RMM__c.Name") continue;
        auto it = access.find(field);
        EXPECT_TRUE(it != access.end() && it->second.read) << field << " in " << query;
      }
      EXPECT_EQ(read.count("Asset_RMM__c.ReplacedBy__c"), more.serial ? 1u : 0u) << query;
    }
  }
}

TEST(MetadataAgreement, TheReadFieldsHaveTheTypesTheJobReads) {
  const Project project = Project::Load(DefaultDir());
  auto typeOf = [&](const char* object, const char* field) {
    const File* file = project.field(object, field);
    return file ? childText(file->root(), "type").value_or("") : std::string("<missing>");
  };
  // SIREN is read as a number: a Text field would read as 0.
  EXPECT_EQ(typeOf("Account", "Siren__c"), "Number");
  EXPECT_EQ(typeOf("Account", "VATNumber__c"), "Text");
  EXPECT_EQ(typeOf("Account", "Relation__c"), "Picklist");
  EXPECT_EQ(typeOf("Contact", "Statut_du_contact__c"), "Picklist");
  // The status the contact query leaves out is one of the picklist's values.
  std::set<std::string> values;
  const File* status = project.field("Contact", "Statut_du_contact__c");
  ASSERT_NE(status, nullptr);
  for (pugi::xml_node value :
       status->root().child("valueSet").child("valueSetDefinition").children("value")) {
    values.insert(childText(value, "fullName").value_or(""));
  }
  const std::string query(salesforce::allContactsQuery);
  const std::string marker = "Statut_du_contact__c != '";
  const auto start = query.find(marker) + marker.size();
  EXPECT_EQ(values.count(query.substr(start, query.find('\'', start) - start)), 1u);
  // The standard Account Type's values are the org's own list: never shipped.
  EXPECT_EQ(project.find("objects/Account/fields/Type.field-meta.xml"), nullptr);
  EXPECT_TRUE(project.fieldsOf("Account").count("Type") == 0);
}

TEST(MetadataAgreement, ThePermissionSetGrantsWhatTheJobNeedsAndNothingMore) {
  const Project project = Project::Load(DefaultDir());
  const File* set =
      project.find("permissionsets/" + std::string(kPermissionSet) + ".permissionset-meta.xml");
  ASSERT_NE(set, nullptr);
  std::map<std::string, std::string> objects;
  for (pugi::xml_node grant : set->root().children("objectPermissions")) {
    std::string granted;
    for (const char* right : {"allowCreate", "allowDelete", "allowEdit", "allowRead",
                              "modifyAllRecords", "viewAllRecords"}) {
      if (childText(grant, right) == "true")
        granted += std::string(granted.empty() ? "" : " ") + right;
    }
    objects[childText(grant, "object").value_or("")] = granted;
  }
  EXPECT_EQ(objects, (std::map<std::string, std::string>{
                         {"Account", "allowRead viewAllRecords"},
                         {"Contact", "allowRead viewAllRecords"},
                         {"Asset_RMM__c", "allowCreate allowEdit allowRead"}}));
  std::set<std::string> users;
  for (pugi::xml_node grant : set->root().children("userPermissions")) {
    if (childText(grant, "enabled") == "true") users.insert(childText(grant, "name").value_or(""));
  }
  EXPECT_EQ(users, std::set<std::string>{"ApiEnabled"});
}

}  // namespace
}  // namespace metadata
