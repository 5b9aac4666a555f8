// The org's schema as the sandbox plays it: the custom objects and fields, and the integration
// user's field access (from the permission sets that grant it the API), read from a Salesforce DX
// project's metadata (source format), with the standard fields of Account, Contact and the custom
// object's name field added as Salesforce has them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct FieldSpec {
  enum class Type {
    kText,
    kLongText,
    kNumber,
    kCheckbox,
    kDateTime,
    kDate,
    kLookup,
    kPicklist,
    kOther
  };
  std::string name;   // API name, e.g. "Serial__c"
  std::string label;  // what Salesforce's messages call it, e.g. "Serial Number"
  Type type = Type::kOther;
  long length = 0;  // text and long text
  int precision = 0;
  int scale = 0;
  bool readable = false;
  bool editable = false;
  bool external_id = false;  // <externalId>true</externalId>
  bool unique = false;       // <unique>true</unique>
  bool required = false;     // <required>true</required>: not nillable
};

struct Schema {
  // By object, then by field name.
  std::map<std::string, std::map<std::string, FieldSpec>, std::less<>> objects;

  // The field, or nullptr when the object has no such field.
  const FieldSpec* Field(std::string_view object, std::string_view field) const;
};

// Reads every *.field-meta.xml, *.object-meta.xml and *.permissionset-meta.xml below `dir` (a
// package folder such as salesforce/force-app). The user holds the permission sets that grant
// the API (ApiEnabled), the integration user's; every set found when none does.
// Nothing, with `error` set, when a file cannot be read or the project has no Asset_RMM__c.
std::optional<Schema> LoadSchema(const std::string& dir, std::string& error);

// Mistakes planted in the org for tests, each as an administrator could make it (the sandbox's
// --drop-field, --read-only-field and --ordinary-external-id).
struct SchemaChanges {
  std::vector<std::string> dropped;    // "Object.Field": the field is not in the org
  std::vector<std::string> read_only;  // "Object.Field": the user may read it, not edit it
  bool ordinary_external_id = false;   // Asset_RMM__c.ExternalID__c neither external Id nor unique
};

// Applies the changes; false, with `error` set, when one names a field the schema lacks.
bool ApplySchemaChanges(Schema& schema, const SchemaChanges& changes, std::string& error);

// The repository's copy, salesforce/force-app of the checkout the sandbox was built from.
std::string DefaultMetadataDir();

}  // namespace sandbox
