/*
 * Reads a Salesforce DX source folder into a map of objects and their fields, then works out what
 * one user may read and edit. LoadSchema seeds the standard fields first, so that metadata files
 * can replace them, and adds what the field and object files declare. Permission sets are only
 * collected during that pass. Their grants are applied at the end, because a grant for a field not
 * yet in the map is skipped and files come in no fixed order. ApplySchemaChanges then alters a
 * schema that is already loaded.
 */
#include "sf_schema.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <pugixml.hpp>
#include <vector>

namespace sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAssetObject = "Asset_RMM__c";

std::string Text(pugi::xml_node node, const char* child) { return node.child(child).text().get(); }

// from_chars leaves value at 0 when the element is missing, empty or not a number, so an absent
// length reads as 0. It stops at the first character that is not a digit.
long Number(pugi::xml_node node, const char* child) {
  const std::string text = Text(node, child);
  long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

FieldSpec::Type TypeOf(std::string_view type) {
  using T = FieldSpec::Type;
  if (type == "Text") return T::kText;
  if (type == "LongTextArea") return T::kLongText;
  if (type == "Number") return T::kNumber;
  if (type == "Checkbox") return T::kCheckbox;
  if (type == "DateTime") return T::kDateTime;
  if (type == "Date") return T::kDate;
  if (type == "Lookup") return T::kLookup;
  if (type == "Picklist") return T::kPicklist;
  // A missing type element arrives as an empty string and ends here too, like any type not listed.
  return T::kOther;
}

FieldSpec Standard(std::string name, FieldSpec::Type type, bool always_readable = false) {
  FieldSpec spec;
  // The label is copied before the name is moved from; the other order would leave the label
  // unspecified.
  spec.label = name;
  spec.name = std::move(name);
  spec.type = type;
  spec.readable = always_readable;
  return spec;
}

// The standard fields the job's queries name. Id and the name fields are readable by whoever
// reads the object; the others take field-level security, so the permission sets decide.
void AddStandardFields(Schema& schema) {
  using T = FieldSpec::Type;
  for (const char* object : {"Account", "Contact"}) {
    // Indexing creates the object's entry, so grants on Account and Contact find their fields even
    // when the project has no files for either.
    schema.objects[object].emplace("Id", Standard("Id", T::kText, true));
  }
  auto& account = schema.objects["Account"];
  account.emplace("Name", Standard("Name", T::kText, true));
  for (const char* name : {"BillingStreet", "BillingCity", "BillingPostalCode", "BillingState",
                           "BillingCountry", "Phone", "Website", "ParentId", "Type"}) {
    account.emplace(name, Standard(name, T::kOther));
  }
  auto& contact = schema.objects["Contact"];
  for (const char* name : {"FirstName", "LastName"}) {
    contact.emplace(name, Standard(name, T::kText, true));
  }
  for (const char* name :
       {"Email", "Phone", "MobilePhone", "Fax", "Title", "Department", "AccountId"}) {
    contact.emplace(name, Standard(name, T::kOther));
  }
}

bool Load(const fs::path& path, pugi::xml_document& doc, std::string& error) {
  const pugi::xml_parse_result result = doc.load_file(path.c_str());
  // The error is written only on failure, with the path first, since the caller passes on the
  // message as it is.
  if (!result) error = path.string() + ": " + result.description();
  return static_cast<bool>(result);
}

// objects/<Object>/fields/<Field>.field-meta.xml
void AddField(Schema& schema, const fs::path& path, pugi::xml_node root) {
  FieldSpec spec;
  spec.name = Text(root, "fullName");
  // The fallback is the file name up to its first dot: Serial__c.field-meta.xml gives Serial__c.
  if (spec.name.empty())
    spec.name = path.filename().string().substr(0, path.filename().string().find('.'));
  spec.label = Text(root, "label");
  spec.type = TypeOf(Text(root, "type"));
  spec.length = Number(root, "length");
  spec.precision = static_cast<int>(Number(root, "precision"));
  spec.scale = static_cast<int>(Number(root, "scale"));
  // Only the exact text "true" sets a flag; an absent element leaves it false.
  spec.external_id = Text(root, "externalId") == "true";
  spec.unique = Text(root, "unique") == "true";
  spec.required = Text(root, "required") == "true";
  const std::string object = path.parent_path().parent_path().filename().string();
  // Replaces a seeded standard field of the same name, access included, so it starts unreadable
  // until a grant. Indexing creates the object if its own file has not been read yet.
  schema.objects[object].insert_or_assign(spec.name, spec);
}

// objects/<Object>/<Object>.object-meta.xml: the name field, a Text of 80 characters (or an
// automatic number), which whoever may edit the record may edit.
void AddObject(Schema& schema, const fs::path& path, pugi::xml_node root) {
  const std::string object = path.filename().string().substr(0, path.filename().string().find('.'));
  auto& fields = schema.objects[object];
  FieldSpec name = Standard("Name", FieldSpec::Type::kText, true);
  name.label = Text(root.child("nameField"), "label");
  const bool automatic = Text(root.child("nameField"), "type") == "AutoNumber";
  name.length = 80;
  // Set without any grant. ApplyGrants only adds rights, so no permission set can take this one
  // away.
  name.editable = !automatic;
  fields.insert_or_assign("Name", name);
}

// Access to one field, held by name rather than by pointer because the field's own file may be
// read later.
struct Grant {
  std::string object;
  std::string field;
  bool readable = false;
  bool editable = false;
};

// One permission set's field grants, and whether it lets its holder use the API.
struct PermissionSet {
  std::vector<Grant> grants;
  bool api_enabled = false;
};

PermissionSet ReadPermissionSet(pugi::xml_node root) {
  PermissionSet set;
  for (pugi::xml_node grant : root.children("fieldPermissions")) {
    const std::string full = Text(grant, "field");
    const auto dot = full.find('.');
    if (dot == std::string::npos) continue;
    // Splits at the first dot: Account.Phone becomes object Account and field Phone. The strings
    // are copies, so the set outlives the XML document it came from.
    set.grants.push_back({full.substr(0, dot), full.substr(dot + 1),
                          Text(grant, "readable") == "true", Text(grant, "editable") == "true"});
  }
  for (pugi::xml_node permission : root.children("userPermissions")) {
    if (Text(permission, "name") == "ApiEnabled" && Text(permission, "enabled") == "true") {
      set.api_enabled = true;
    }
  }
  return set;
}

void ApplyGrants(Schema& schema, const std::vector<Grant>& grants) {
  for (const Grant& grant : grants) {
    // Looks up with find, not indexing, so a grant on an object or field outside the schema is
    // skipped instead of creating an empty entry.
    auto object = schema.objects.find(grant.object);
    if (object == schema.objects.end()) continue;
    auto field = object->second.find(grant.field);
    if (field == object->second.end()) continue;
    // Rights add up over the sets, so their order does not matter: one that grants reading and
    // another that grants editing give both. Editing implies reading.
    field->second.readable |= grant.readable || grant.editable;
    field->second.editable |= grant.editable;
  }
}

}  // namespace

const FieldSpec* Schema::Field(std::string_view object, std::string_view field) const {
  auto o = objects.find(object);
  if (o == objects.end()) return nullptr;
  // The inner map has no transparent comparator, unlike the outer one, hence the temporary string.
  // The returned pointer leads into the map and dangles once the field is erased or the schema
  // destroyed.
  auto f = o->second.find(std::string(field));
  return f == o->second.end() ? nullptr : &f->second;
}

std::optional<Schema> LoadSchema(const std::string& dir, std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    error = "no metadata folder at " + dir + " (give one with --metadata DIR)";
    return std::nullopt;
  }
  Schema schema;
  AddStandardFields(schema);
  std::vector<PermissionSet> sets;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (ec) {
    error = dir + ": " + ec.message();
    return std::nullopt;
  }
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    const bool field = name.ends_with(".field-meta.xml");
    const bool object = name.ends_with(".object-meta.xml");
    const bool permission_set = name.ends_with(".permissionset-meta.xml");
    if (!field && !object && !permission_set) continue;
    // One document per file: its nodes, root among them, are valid only while it lives, so the
    // readers below copy out what they keep.
    pugi::xml_document doc;
    if (!Load(path, doc, error)) return std::nullopt;
    const pugi::xml_node root = doc.document_element();
    if (field) AddField(schema, path, root);
    if (object) AddObject(schema, path, root);
    if (permission_set) sets.push_back(ReadPermissionSet(root));
  }
  // A single field file under the object's folder is enough to pass, since AddField creates the
  // object as well.
  if (schema.objects.find(kAssetObject) == schema.objects.end()) {
    error = "no " + std::string(kAssetObject) + " object in the metadata at " + dir;
    return std::nullopt;
  }
  // The user is the integration user, who logs in through the API: the sets that grant it are
  // its own, the others are for people in Salesforce's pages (the readers', the administrators'
  // who set the exclusion flags). A project none of whose sets grants the API (one made for a
  // test) gives the user every set.
  const bool any_api = std::any_of(sets.begin(), sets.end(),
                                   [](const PermissionSet& set) { return set.api_enabled; });
  for (const PermissionSet& set : sets) {
    if (set.api_enabled || !any_api) ApplyGrants(schema, set.grants);
  }
  return schema;
}

namespace {

// The field "Object.Field" names, or nullptr with `error` set.
FieldSpec* NamedField(Schema& schema, const std::string& full, std::string& error) {
  const size_t dot = full.find('.');
  // Without a dot the whole text is looked up as an object, and the dot test below then refuses
  // it: Asset_RMM__c alone is an error even though the object exists.
  auto object = schema.objects.find(full.substr(0, dot));
  if (dot != std::string::npos && object != schema.objects.end()) {
    auto field = object->second.find(full.substr(dot + 1));
    if (field != object->second.end()) return &field->second;
  }
  error = "no field " + full + " in the org's schema (give it as Object.Field)";
  return nullptr;
}

}  // namespace

// Read-only changes come before drops, so a field may be in both lists. A field listed twice as
// dropped fails the second time, being gone already. Changes made before a failure stay in the
// schema.
bool ApplySchemaChanges(Schema& schema, const SchemaChanges& changes, std::string& error) {
  for (const std::string& full : changes.read_only) {
    FieldSpec* field = NamedField(schema, full, error);
    if (field == nullptr) return false;
    // Readable keeps whatever the grants gave.
    field->editable = false;
  }
  for (const std::string& full : changes.dropped) {
    FieldSpec* field = NamedField(schema, full, error);
    if (field == nullptr) return false;
    const std::string name = field->name;  // the node that holds it goes
    // NamedField has already proved that the dot and the object exist, so the indexing creates
    // nothing.
    schema.objects[full.substr(0, full.find('.'))].erase(name);
  }
  if (changes.ordinary_external_id) {
    FieldSpec* field = NamedField(schema, std::string(kAssetObject) + ".ExternalID__c", error);
    if (field == nullptr) return false;
    field->external_id = false;
    field->unique = false;
  }
  return true;
}

// The macro is expanded at compile time, so moving the program does not change the answer.
std::string DefaultMetadataDir() { return BRINDLESYNC_SANDBOX_METADATA_DIR; }

}  // namespace sandbox
