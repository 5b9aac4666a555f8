/*
 * Checks a loaded project against Salesforce's metadata constraints and returns what breaks them
 * as a path and a message. Each rule is a function from the project to a list of violations, and
 * Rules() pairs it with a description for the caller to run. Rules share no mutable state and need
 * no order among themselves; cross-checks, such as a grant against a field, look up the other file
 * in the project. Most are lambdas passed to eachFile, which picks the files and ties each report
 * to its path. A file that did not parse is reported by wellFormed and passed over by the other
 * rules as they walk the files.
 */
#include "metadata/rules.hpp"

#include <charconv>
#include <map>
#include <optional>

namespace metadata {

namespace {

using Violations = std::vector<Violation>;

// Nothing for a missing element, an empty one, text that is no number, or a value too large for
// long. Callers therefore test the optional first and report all of these like a value out of
// range.
std::optional<long> numberOf(pugi::xml_node node, const char* name) {
  const auto text = childText(node, name);
  if (!text) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared too: "18" gives
  // 18, while "18a" would otherwise pass as 18.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Compares the exact text: "True", "1" and a missing element all count as false.
bool isTrue(pugi::xml_node node, const char* name) { return childText(node, name) == "true"; }

// Characters counted as Salesforce counts a label's length (UTF-8 code points here).
size_t characters(const std::string& text) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted. "é" is the bytes C3 A9: C3
  // masks to C0 and counts, A9 masks to 80 and does not, so the length is 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// An API name: a letter first, then letters, digits and single underscores, not ending in one.
bool isApiName(const std::string& name) {
  // The cast matters: isalpha is undefined for a negative char, which a byte of a non-ASCII letter
  // may be.
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  // Refusing "__" means a custom suffix must be cut off before the call, as customFieldName does.
  if (name.back() == '_' || name.find("__") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

// Runs `fn` on each parsed file for which the member predicate `kind` holds, passing the file, its
// root element and a `report` callback. `report` fills in the file's path, so a rule supplies only
// the message and may call it several times for one file. Violations come out in the project's
// path order.
template <class Fn>
Violations eachFile(const Project& project, bool (File::*kind)() const, Fn fn) {
  Violations out;
  for (const File& file : project.files()) {
    // Skipping unparsed files here spares the rules built on this helper from reading a broken or
    // partial tree.
    if (!file.parseError.empty() || !(file.*kind)()) continue;
    // Holds references to `out` and `file`, so it must not be kept beyond the call of `fn`.
    auto report = [&](std::string text) { out.push_back({file.path, std::move(text)}); };
    fn(file, file.root(), report);
  }
  return out;
}

template <class Fn>
Violations eachField(const Project& project, Fn fn) {
  return eachFile(project, &File::isField, fn);
}

// Fields of one type: `fn` runs only on the fields whose <type> is `type`.
template <class Fn>
Violations eachFieldOfType(const Project& project, const std::string& type, Fn fn) {
  return eachField(project, [&](const File& file, pugi::xml_node root, auto& report) {
    // A field without a <type> equals no type and is passed over here; knownType reports it.
    if (childText(root, "type") == type) fn(file, root, report);
  });
}

template <class Fn>
Violations eachPermissionSet(const Project& project, Fn fn) {
  return eachFile(project, &File::isPermissionSet, fn);
}

// The root element expected for each file suffix. It is also the list of kinds the project may
// ship: wellFormed refuses a file whose suffix is not here.
const std::map<std::string, std::string>& rootElements() {
  static const std::map<std::string, std::string> roots = {
      {".field-meta.xml", "CustomField"},
      {".object-meta.xml", "CustomObject"},
      {".permissionset-meta.xml", "PermissionSet"},
      {".tab-meta.xml", "CustomTab"},
      {".layout-meta.xml", "Layout"},
      {".listView-meta.xml", "ListView"}};
  return roots;
}

// The one rule that reads parseError to report it. The check of the root element comes after,
// because a file that failed to parse may have no root to look at.
Violations wellFormed(const Project& project) {
  Violations out;
  for (const File& file : project.files()) {
    if (!file.parseError.empty()) {
      out.push_back({file.path, "not well-formed XML: " + file.parseError});
      continue;
    }
    std::optional<std::string> expected;
    for (const auto& [suffix, root] : rootElements()) {
      // At most one suffix can match a path, so the order of the map does not matter.
      if (file.path.ends_with(suffix)) expected = root;
    }
    if (!expected) {
      out.push_back({file.path, "not a kind of metadata file this project ships"});
    } else if (file.root().name() != *expected ||
               file.root().attribute("xmlns").value() != kNamespace) {
      // A missing xmlns attribute reads as an empty string and lands here as well.
      out.push_back({file.path, "the root element must be " + *expected + " in the namespace " +
                                    std::string(kNamespace)});
    }
  }
  return out;
}

// Ties the name inside a file to the name on disk, which the project's lookups go by. Without it a
// field could declare one name and be found under another.
Violations fullNameMatchesFile(const Project& project) {
  Violations out;
  for (const File& file : project.files()) {
    if (!file.parseError.empty()) continue;
    const auto fullName = childText(file.root(), "fullName");
    // Source format leaves the name of an object or permission set to its file.
    if (file.isField() ? fullName != file.stem() : fullName && *fullName != file.stem()) {
      out.push_back({file.path, "fullName '" + fullName.value_or("") +
                                    "' is not the file's name '" + file.stem() + "'"});
    }
  }
  return out;
}

// The limit of 40 applies to the part before "__c". "Siren__c" leaves "Siren" and passes;
// "A__B__c" leaves "A__B", refused for its double underscore.
Violations customFieldName(const Project& project) {
  return eachField(project, [](const File& file, pugi::xml_node, auto& report) {
    const std::string name = file.stem();
    // A name without the suffix and the bare name "__c" both give an empty base, so one test
    // catches both.
    const std::string base = name.ends_with("__c") ? name.substr(0, name.size() - 3) : "";
    if (base.empty() || !isApiName(base) || base.size() > 40) {
      report("'" + name +
             "' is no custom field name: at most 40 letters, digits and single underscores, "
             "starting with a letter, then __c");
    }
  });
}

Violations labels(const Project& project) {
  Violations out;
  // A missing label, an empty one and one that is too long get the same message. The length is in
  // characters, not bytes, so accented letters are not counted double.
  auto check = [&](const File& file, pugi::xml_node node, const char* name, size_t max) {
    const auto label = childText(node, name);
    if (!label || label->empty() || characters(*label) > max) {
      out.push_back({file.path,
                     std::string(name) + " must hold 1 to " + std::to_string(max) + " characters"});
    }
  };
  for (const File& file : project.files()) {
    if (!file.parseError.empty()) continue;
    if (file.isField()) check(file, file.root(), "label", 40);
    if (file.isObject()) {
      check(file, file.root(), "label", 40);
      check(file, file.root(), "pluralLabel", 40);
      // An object without a nameField passes a null node here, which has no label, so the absence
      // is reported too.
      check(file, file.root().child("nameField"), "label", 80);
    }
    if (file.isPermissionSet()) check(file, file.root(), "label", 80);
    if (file.isLayout()) {
      for (pugi::xml_node section : file.root().children("layoutSections")) {
        // Every section is checked by itself; two unlabelled sections in one layout give two
        // violations.
        check(file, section, "label", 80);
      }
    }
    if (file.isListView()) check(file, file.root(), "label", 40);
  }
  return out;
}

Violations descriptions(const Project& project) {
  Violations out;
  for (const File& file : project.files()) {
    if (!file.parseError.empty()) continue;
    // A description is optional: a missing one counts as zero characters and passes. Exactly 255
    // characters in a permission set pass, 256 are reported.
    const size_t max = file.isPermissionSet() ? 255 : 1000;
    if (characters(childText(file.root(), "description").value_or("")) > max) {
      out.push_back({file.path, "description longer than " + std::to_string(max) + " characters"});
    }
  }
  return out;
}

// The elements each field type takes besides the common ones; any other is refused.
const std::map<std::string, std::set<std::string>>& typeElements() {
  // The keys double as the list of types these rules know, so a new type is added here before its
  // fields can pass knownType. DateTime and Date take nothing beyond the common elements, hence
  // the empty sets.
  static const std::map<std::string, std::set<std::string>> elements = {
      {"Text", {"length", "externalId", "unique", "caseSensitive"}},
      {"LongTextArea", {"length", "visibleLines"}},
      {"Number", {"precision", "scale", "externalId", "unique"}},
      {"Checkbox", {"defaultValue"}},
      {"DateTime", {}},
      {"Date", {}},
      {"Lookup", {"referenceTo", "relationshipName", "relationshipLabel", "deleteConstraint"}},
      {"Picklist", {"valueSet"}}};
  return elements;
}

// A field without a <type> is reported as type ''. The rules for single types skip a type they are
// not written for, so without this one an unknown type would pass most of them.
Violations knownType(const Project& project) {
  return eachField(project, [](const File&, pugi::xml_node root, auto& report) {
    const std::string type = childText(root, "type").value_or("");
    if (typeElements().count(type) == 0) report("type '" + type + "' is not one these rules know");
  });
}

// Reports each child element that is neither common to all fields nor listed for the field's type:
// <length> on a Checkbox is reported, <length> on a Text is not.
Violations elementsOfType(const Project& project) {
  // externalId and unique are let through on every type here and left to externalIds, which looks
  // at their value and gives a more telling message.
  static const std::set<std::string> common = {
      "fullName", "label",         "description",  "inlineHelpText",
      "required", "trackTrending", "trackHistory", "trackFeedHistory",
      "type",     "externalId",    "unique"};
  return eachField(project, [](const File&, pugi::xml_node root, auto& report) {
    const auto allowed = typeElements().find(childText(root, "type").value_or(""));
    // knownType has already reported this field; going on would only add noise for each of its
    // elements.
    if (allowed == typeElements().end()) return;
    // pugixml's default parsing drops comments and blank text between elements, so neither shows
    // up here as a child with an empty name.
    for (pugi::xml_node child : root.children()) {
      const std::string name = child.name();
      if (common.count(name) == 0 && allowed->second.count(name) == 0) {
        report("a " + allowed->first + " field cannot take <" + name + ">");
      }
    }
  });
}

Violations textLength(const Project& project) {
  return eachFieldOfType(project, "Text", [](const File&, pugi::xml_node root, auto& report) {
    const auto length = numberOf(root, "length");
    // The optional is tested before it is read, so a missing or unreadable length gives the same
    // message as 0 or 256.
    if (!length || *length < 1 || *length > 255) report("a Text field needs a length of 1 to 255");
  });
}

Violations longTextArea(const Project& project) {
  return eachFieldOfType(project, "LongTextArea",
                         [](const File&, pugi::xml_node root, auto& report) {
                           const auto length = numberOf(root, "length");
                           const auto lines = numberOf(root, "visibleLines");
                           // The range starts where Text ends: 255 is the longest Text, 256 the
                           // shortest Long Text Area.
                           if (!length || *length < 256 || *length > 131072) {
                             report("a Long Text Area needs a length of 256 to 131072");
                           }
                           // Tested apart from the length, so a field wrong in both gets two
                           // violations.
                           if (!lines || *lines < 2 || *lines > 50) {
                             report("a Long Text Area needs 2 to 50 visible lines");
                           }
                         });
}

// Precision counts all digits and scale those after the decimal point, so the scale cannot be the
// larger: precision 2 with scale 3 is reported, precision 9 with scale 0 passes.
Violations numberPrecision(const Project& project) {
  return eachFieldOfType(project, "Number", [](const File&, pugi::xml_node root, auto& report) {
    const auto precision = numberOf(root, "precision");
    const auto scale = numberOf(root, "scale");
    if (!precision || *precision < 1 || *precision > 18) {
      report("a Number needs a precision of 1 to 18");
    }
    // When the precision itself is unreadable, the scale is held only against 0, which avoids
    // comparing with a value that is not there.
    if (!scale || *scale < 0 || (precision && *scale > *precision)) {
      report("a Number needs a scale from 0 to its precision");
    }
  });
}

Violations lookups(const Project& project) {
  return eachFieldOfType(project, "Lookup", [](const File&, pugi::xml_node root, auto& report) {
    if (childText(root, "referenceTo").value_or("").empty()) report("a lookup needs referenceTo");
    // A missing relationshipName becomes an empty string, which isApiName refuses, so no separate
    // test for absence is needed.
    if (!isApiName(childText(root, "relationshipName").value_or(""))) {
      report("a lookup needs a relationshipName that is an API name");
    }
    const auto constraint = childText(root, "deleteConstraint");
    // A missing constraint differs from both values and is reported, so each lookup has to state
    // what happens when its target is deleted.
    if (constraint != "SetNull" && constraint != "Restrict") {
      report("a lookup needs the delete constraint SetNull or Restrict");
    }
    // SetNull empties the lookup when the record it points to is deleted, which a required field
    // does not allow; Restrict blocks the deletion instead and may go with required.
    if (constraint == "SetNull" && isTrue(root, "required")) {
      report("a required lookup cannot clear itself on delete (SetNull)");
    }
  });
}

Violations checkboxes(const Project& project) {
  return eachFieldOfType(project, "Checkbox", [](const File&, pugi::xml_node root, auto& report) {
    const auto value = childText(root, "defaultValue");
    if (value != "true" && value != "false") report("a checkbox needs a default of true or false");
    // The mere presence of the element is reported, even <required>false</required>, unlike the
    // isTrue tests elsewhere.
    if (childText(root, "required")) report("a checkbox cannot be required");
  });
}

// Checks the elements that make a field a key. Values count for externalId and unique: either set
// to false is accepted on any type.
Violations externalIds(const Project& project) {
  return eachField(project, [](const File&, pugi::xml_node root, auto& report) {
    const std::string type = childText(root, "type").value_or("");
    const bool keyType = type == "Text" || type == "Number";
    if ((isTrue(root, "externalId") || isTrue(root, "unique")) && !keyType) {
      report("only Text and Number fields can be an external Id or unique");
    }
    // Here presence is what counts: caseSensitive set to false on a Text that is not unique is
    // reported too.
    if (childText(root, "caseSensitive") && !(type == "Text" && isTrue(root, "unique"))) {
      report("caseSensitive belongs to a unique Text field only");
    }
  });
}

Violations picklists(const Project& project) {
  return eachFieldOfType(project, "Picklist", [](const File&, pugi::xml_node root, auto& report) {
    std::set<std::string> seen;
    int defaults = 0;
    for (pugi::xml_node value :
         root.child("valueSet").child("valueSetDefinition").children("value")) {
      const std::string name = childText(value, "fullName").value_or("");
      // The empty name is tested first and so never enters `seen`. A picklist holding nothing but
      // unnamed values is therefore also reported as having no value.
      if (name.empty() || !seen.insert(name).second) {
        report("picklist value '" + name + "' is empty or repeated");
      }
      // Adds 1 for a default and 0 otherwise; no default at all is allowed.
      defaults += isTrue(value, "default");
    }
    if (seen.empty()) report("a picklist needs at least one value");
    if (defaults > 1) report("a picklist has at most one default value");
  });
}

// The three settings are checked independently, and a missing one is reported like a wrong one: an
// absent optional equals no value, and the empty string is not in the sharing set.
Violations objects(const Project& project) {
  static const std::set<std::string> sharing = {
      "Private", "Read", "ReadWrite", "ReadWriteTransfer", "FullAccess", "ControlledByParent"};
  return eachFile(project, &File::isObject, [](const File&, pugi::xml_node root, auto& report) {
    const auto nameType = childText(root.child("nameField"), "type");
    if (nameType != "Text" && nameType != "AutoNumber") {
      report("an object needs a nameField of type Text or AutoNumber");
    }
    const auto status = childText(root, "deploymentStatus");
    if (status != "Deployed" && status != "InDevelopment") {
      report("deploymentStatus must be Deployed or InDevelopment");
    }
    if (sharing.count(childText(root, "sharingModel").value_or("")) == 0) {
      report("sharingModel is not one of Salesforce's");
    }
  });
}

// A list view's columns and filters name the object's fields: its name field (NAME) or one of
// its custom fields; a filter on a checkbox compares with 0 or 1, as list views write them.
Violations listViews(const Project& project) {
  static const std::set<std::string> scopes = {
      "Everything", "Mine", "Queue", "Delegated", "MyTerritory", "MyTeamTerritory", "Team"};
  static const std::set<std::string> operations = {
      "equals",   "notEqual",   "lessThan",   "greaterThan", "lessOrEqual", "greaterOrEqual",
      "contains", "notContain", "startsWith", "includes",    "excludes",    "within"};
  return eachFile(
      project, &File::isListView, [&](const File& file, pugi::xml_node root, auto& report) {
        const std::string object = file.listedObject();
        auto known = [&](const std::string& field) {
          // The name field has no field file, so it needs its own case, and only the upper-case
          // spelling is recognised: "Name" is looked up as a custom field.
          return field == "NAME" || project.field(object, field) != nullptr;
        };
        for (pugi::xml_node column : root.children("columns")) {
          const std::string field = column.text().get();
          if (!known(field)) report("column '" + field + "' is no field of " + object);
        }
        for (pugi::xml_node filter : root.children("filters")) {
          const std::string field = childText(filter, "field").value_or("");
          if (!known(field)) {
            report("filter on '" + field + "', which is no field of " + object);
            // Nothing more can be said about a filter on an unknown field: its type, and so the
            // values it takes, cannot be looked up.
            continue;
          }
          if (operations.count(childText(filter, "operation").value_or("")) == 0) {
            report("filter on '" + field + "' with an operation Salesforce does not know");
          }
          const File* spec = project.field(object, field);
          // `spec` is null for NAME, which known() accepts without a file, so the pointer has to
          // be tested before the type is read.
          const bool checkbox = spec != nullptr && childText(spec->root(), "type") == "Checkbox";
          const auto value = childText(filter, "value");
          // A checkbox filter without a value fails as well, and "true" is refused although it is
          // the form a field's defaultValue takes.
          if (checkbox && value != "0" && value != "1") {
            report("filter on the checkbox '" + field + "' must compare with 0 or 1");
          }
        }
        if (scopes.count(childText(root, "filterScope").value_or("")) == 0) {
          report("filterScope is not one of Salesforce's");
        }
      });
}

// A standard object counts without a file; any other needs its definition in its own folder, as in
// objects/Asset_RMM__c/Asset_RMM__c.object-meta.xml. A folder that holds only fields is not
// enough.
bool objectExists(const Project& project, const std::string& object) {
  return StandardObjects().count(object) != 0 ||
         project.find("objects/" + object + "/" + object + ".object-meta.xml") != nullptr;
}

Violations grantedFieldsExist(const Project& project) {
  return eachPermissionSet(project, [&](const File&, pugi::xml_node root, auto& report) {
    for (pugi::xml_node grant : root.children("fieldPermissions")) {
      const std::string name = childText(grant, "field").value_or("");
      const auto dot = name.find('.');
      // Without a dot the whole name becomes the object and the field stays empty. That takes the
      // standard branch below, where a name without a dot is not in the list, so it is reported.
      const std::string object = name.substr(0, dot);
      const std::string field = dot == std::string::npos ? "" : name.substr(dot + 1);
      // The suffix decides where to look. "Account.Siren__c" needs its object and a field file,
      // while "Account.Phone" needs an entry in StandardFieldsWithSecurity. "Account.Name" has no
      // entry there, so granting it is reported.
      const bool exists = field.ends_with("__c")
                              ? objectExists(project, object) && project.field(object, field)
                              : StandardFieldsWithSecurity().count(name) != 0;
      if (!exists) report("field permissions name '" + name + "', which does not exist");
    }
  });
}

// Object grants follow objectExists, so Account and Contact may be granted without a definition in
// the project.
Violations grantedObjectsExist(const Project& project) {
  return eachPermissionSet(project, [&](const File&, pugi::xml_node root, auto& report) {
    for (pugi::xml_node grant : root.children("objectPermissions")) {
      const std::string object = childText(grant, "object").value_or("");
      if (!objectExists(project, object)) {
        report("object permissions name '" + object + "', which does not exist");
      }
    }
  });
}

// A grant on a required field is reported even when it gives full access, since such a field takes
// no field-level security.
Violations requiredFieldsWithoutSecurity(const Project& project) {
  return eachPermissionSet(project, [&](const File&, pugi::xml_node root, auto& report) {
    for (pugi::xml_node grant : root.children("fieldPermissions")) {
      const std::string name = childText(grant, "field").value_or("");
      const auto dot = name.find('.');
      // A name without a dot cannot be split into object and field; grantedFieldsExist reports it.
      if (dot == std::string::npos) continue;
      const File* field = project.field(name.substr(0, dot), name.substr(dot + 1));
      // A standard field has no file here and passes. The parse error is checked by hand because
      // eachFile vetted only the permission set, not the field looked up from it.
      if (field != nullptr && field->parseError.empty() && isTrue(field->root(), "required")) {
        report("'" + name + "' is required: a required field takes no field-level security");
      }
    }
  });
}

// Checks that each right comes with the rights it depends on, first for fields, then for objects.
// An object gets one message however many are lacking.
Violations accessImplied(const Project& project) {
  return eachPermissionSet(project, [](const File&, pugi::xml_node root, auto& report) {
    for (pugi::xml_node grant : root.children("fieldPermissions")) {
      if (isTrue(grant, "editable") && !isTrue(grant, "readable")) {
        report("'" + childText(grant, "field").value_or("") + "' is editable but not readable");
      }
    }
    for (pugi::xml_node grant : root.children("objectPermissions")) {
      const std::string object = childText(grant, "object").value_or("");
      const bool read = isTrue(grant, "allowRead");
      // Three conditions: create, edit and view all need read; delete needs edit; modify all needs
      // both delete and view all. Chained, modify all needs every right but create. Read with view
      // all passes; create alone fails for want of read.
      const bool ok = (read || !(isTrue(grant, "allowCreate") || isTrue(grant, "allowEdit") ||
                                 isTrue(grant, "viewAllRecords"))) &&
                      (isTrue(grant, "allowEdit") || !isTrue(grant, "allowDelete")) &&
                      ((isTrue(grant, "allowDelete") && isTrue(grant, "viewAllRecords")) ||
                       !isTrue(grant, "modifyAllRecords"));
      if (!ok) report("the permissions on " + object + " lack the ones they depend on");
    }
  });
}

// A custom object's tab: named after an object of the project, with one of Salesforce's tab
// styles ("Custom21: Computer"; its number from 1 to 100).
Violations tabs(const Project& project) {
  return eachFile(project, &File::isTab, [&](const File& file, pugi::xml_node root, auto& report) {
    if (!isTrue(root, "customObject") || !objectExists(project, file.stem()) ||
        StandardObjects().count(file.stem()) != 0) {
      report("a tab must be a custom object's, named after a custom object of the project");
    }
    const std::string motif = childText(root, "motif").value_or("");
    const auto colon = motif.find(": ");
    long number = 0;
    // Reads the digits between "Custom" (6 characters) and the colon and requires them to fill
    // that span: "Custom21: Computer" gives 21, "Custom21x: Computer" stops at the x. The tests
    // before it guarantee that the colon lies at or after position 6.
    const bool numbered =
        motif.starts_with("Custom") && colon != std::string::npos &&
        std::from_chars(motif.data() + 6, motif.data() + colon, number).ptr == motif.data() + colon;
    // "Custom: A" passes the test above, as its span is empty, but `number` is still 0 and is
    // refused here; a number too large for long also leaves it at 0. The last condition asks for
    // at least one character after the colon and space.
    if (!numbered || number < 1 || number > 100 || colon + 2 >= motif.size()) {
      report("motif '" + motif + "' is not a tab style (CustomN: Name, N from 1 to 100)");
    }
  });
}

// Fields a layout may show besides the object's custom fields.
const std::set<std::string>& standardLayoutFields() {
  // These have no field file in the project, so fieldsOf cannot supply them and the layouts rule
  // accepts them by name.
  static const std::set<std::string> fields = {"Name", "OwnerId", "CreatedById",
                                               "LastModifiedById"};
  return fields;
}

// A layout of an object of the project: fields that exist, each once, the name field required or
// read-only (never plainly editable: the record cannot be saved without it), the others with a
// behaviour Salesforce knows.
Violations layouts(const Project& project) {
  static const std::set<std::string> behaviours = {"Edit", "Readonly", "Required"};
  return eachFile(project, &File::isLayout, [&](const File& file, pugi::xml_node, auto& report) {
    const std::string object = file.layoutObject();
    // The checks go on after this report. With an unknown object that has no field files, each
    // custom field on the layout is then reported as well.
    if (!objectExists(project, object)) report("a layout of '" + object + "', no object");
    const std::set<std::string> custom = project.fieldsOf(object);
    // Declared outside the loops, so a field shown in two different sections or columns counts as
    // repeated.
    std::set<std::string> seen;
    for (pugi::xml_node section : file.root().children("layoutSections")) {
      for (pugi::xml_node column : section.children("layoutColumns")) {
        for (pugi::xml_node item : column.children("layoutItems")) {
          // An item that names no field gets the empty name and is reported as a field that does
          // not exist.
          const std::string field = childText(item, "field").value_or("");
          const std::string behaviour = childText(item, "behavior").value_or("");
          if (custom.count(field) == 0 && standardLayoutFields().count(field) == 0) {
            report("the layout shows '" + field + "', which does not exist");
          }
          // insert tells whether the name was new, so a field shown three times gives two
          // violations.
          if (!seen.insert(field).second) report("the layout shows '" + field + "' twice");
          if (behaviours.count(behaviour) == 0) {
            report("'" + field + "' has the behaviour '" + behaviour + "'");
          } else if (field == "Name" && behaviour == "Edit") {
            report("the name field must be Required or Readonly on a layout");
          }
        }
      }
    }
  });
}

// Field history: a field tracks its history only on an object that enables it, at most 20 fields
// of one object (Salesforce's limit), and a field of a type whose history Salesforce keeps.
Violations fieldHistory(const Project& project) {
  // Some of these types are not in typeElements(), so knownType reports such a field too.
  static const std::set<std::string> untracked = {"LongTextArea", "Html", "MultiselectPicklist",
                                                  "Summary"};
  // Walks the files itself instead of using eachField, because the limit is counted over all
  // fields of an object and its violation belongs to the object's folder, not to one field.
  Violations out;
  std::map<std::string, int> tracked;
  for (const File& file : project.files()) {
    if (!file.parseError.empty() || !file.isField() || !isTrue(file.root(), "trackHistory")) {
      continue;
    }
    const std::string object = file.object();
    // Counts the field even if one of the checks below reports it, so the total is that of fields
    // asking for history.
    ++tracked[object];
    const File* definition = project.find("objects/" + object + "/" + object + ".object-meta.xml");
    // An object without a definition in the project, a standard one included, counts as not
    // enabling history.
    if (definition == nullptr || !isTrue(definition->root(), "enableHistory")) {
      out.push_back(
          {file.path, "tracks its history, but '" + object + "' does not enable history"});
    }
    if (untracked.count(childText(file.root(), "type").value_or("")) != 0) {
      out.push_back({file.path, "a field of this type keeps no history"});
    }
  }
  for (const auto& [object, count] : tracked) {
    // 20 tracked fields pass and 21 are reported, once for the object.
    if (count > 20) {
      out.push_back({"objects/" + object,
                     std::to_string(count) + " fields track their history, more than 20"});
    }
  }
  return out;
}

// Tab settings of a permission set: a tab of the project, a visibility Salesforce knows.
Violations tabSettings(const Project& project) {
  static const std::set<std::string> visibilities = {"Visible", "Available", "None"};
  return eachPermissionSet(project, [&](const File&, pugi::xml_node root, auto& report) {
    for (pugi::xml_node setting : root.children("tabSettings")) {
      const std::string tab = childText(setting, "tab").value_or("");
      // A tab is found by its file name, so a setting for "Asset_RMM__c" needs
      // tabs/Asset_RMM__c.tab-meta.xml; a standard tab, having no such file, is reported.
      if (project.find("tabs/" + tab + ".tab-meta.xml") == nullptr) {
        report("tab settings name '" + tab + "', which is no tab of the project");
      }
      if (visibilities.count(childText(setting, "visibility").value_or("")) == 0) {
        report("the tab '" + tab + "' has a visibility Salesforce does not know");
      }
    }
  });
}

// Repeats matter because Project::fieldAccess keeps the last grant of a field, so an earlier one
// with other rights would go unnoticed.
Violations grantedOnce(const Project& project) {
  return eachPermissionSet(project, [](const File&, pugi::xml_node root, auto& report) {
    // Both sets are new for each permission set: the same field may be granted in two of them, but
    // not twice in one.
    std::set<std::string> fields;
    std::set<std::string> objects;
    for (pugi::xml_node grant : root.children("fieldPermissions")) {
      const std::string name = childText(grant, "field").value_or("");
      if (!fields.insert(name).second) report("'" + name + "' is granted twice");
    }
    for (pugi::xml_node grant : root.children("objectPermissions")) {
      const std::string name = childText(grant, "object").value_or("");
      if (!objects.insert(name).second) report("'" + name + "' is granted twice");
    }
  });
}

}  // namespace

// The standard fields a permission set may name; grantedFieldsExist reports any other standard
// field. To grant a further one, add it here as "Object.Field". The billing address is listed by
// its parts, not as the compound field.
const std::set<std::string>& StandardFieldsWithSecurity() {
  static const std::set<std::string> fields = {
      "Account.BillingCity",  "Account.BillingCountry", "Account.BillingPostalCode",
      "Account.BillingState", "Account.BillingStreet",  "Account.ParentId",
      "Account.Phone",        "Account.Type",           "Account.Website",
      "Contact.AccountId",    "Contact.Department",     "Contact.Email",
      "Contact.Fax",          "Contact.MobilePhone",    "Contact.Phone",
      "Contact.Title"};
  return fields;
}

// Objects accepted without a definition file. The list works both ways: objectExists lets layouts
// and permission sets refer to them, while the tabs rule refuses a tab named after one.
const std::set<std::string>& StandardObjects() {
  static const std::set<std::string> objects = {"Account", "Contact"};
  return objects;
}

// Pairs each check with the description of what it demands. The functions have internal linkage,
// so this table is the only way to reach them from outside, and a new rule takes effect once it is
// listed here. The order sets only the order of the results.
const std::vector<Rule>& Rules() {
  // Built on the first call and kept until the program ends, so references to its entries stay
  // valid.
  static const std::vector<Rule> rules = {
      {"well-formed, with the root element of its kind", wellFormed},
      {"fullName matches the file name", fullNameMatchesFile},
      {"custom field API name", customFieldName},
      {"labels of 1 to 40 characters (80 for names and permission sets)", labels},
      {"descriptions within their length", descriptions},
      {"a field type these rules know", knownType},
      {"only the elements the field type takes", elementsOfType},
      {"Text: a length of 1 to 255", textLength},
      {"Long Text Area: a length and visible lines", longTextArea},
      {"Number: precision at most 18, scale at most the precision", numberPrecision},
      {"lookup: referenceTo, relationshipName and a delete constraint", lookups},
      {"checkbox: a default, never required", checkboxes},
      {"external Id and unique only on Text and Number", externalIds},
      {"picklist: named values, at most one default", picklists},
      {"object: a name field, a deployment status and a sharing model", objects},
      {"permission set names only fields that exist", grantedFieldsExist},
      {"permission set names only objects that exist", grantedObjectsExist},
      {"no field-level security on a required field", requiredFieldsWithoutSecurity},
      {"edit implies read, delete edit, view all read", accessImplied},
      {"each field and object granted once", grantedOnce},
      {"tab: a custom object's, with a tab style", tabs},
      {"layout: fields that exist, once each, the name field required or read-only", layouts},
      {"field history: on an object that enables it, at most 20 fields", fieldHistory},
      {"permission set tab settings: a tab of the project, a known visibility", tabSettings},
      {"list view: known columns and filters, a filter scope", listViews},
  };
  return rules;
}

}  // namespace metadata
