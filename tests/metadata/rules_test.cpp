// Every metadata file of salesforce/ against Salesforce's rules, and each rule against a mistake
// planted in an in-memory copy of the project, so that a rule that cannot fail is noticed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "metadata/project.hpp"
#include "metadata/rules.hpp"

namespace metadata {
namespace {

// Runs the project's rules over the metadata loaded from DefaultDir() and expects no violations.
// It then loads a new copy for each entry of the mistake table, checks that the entry's rule is
// quiet, breaks one file in memory and expects the first violation to name the right file. The
// table and Rules() are joined only by the exact text of the rule name. One test therefore checks
// that each rule has an entry, and the lookup fails the test when an entry names no rule. The last
// test covers XML that does not parse.
const std::string kAsset = "objects/Asset_RMM__c/fields/";
const std::string kObject = "objects/Asset_RMM__c/Asset_RMM__c.object-meta.xml";
const std::string kSiren = "objects/Account/fields/Siren__c.field-meta.xml";
const std::string kStatus = "objects/Contact/fields/Statut_du_contact__c.field-meta.xml";
const std::string kPermissionSet = "permissionsets/Brindlesync_Integration.permissionset-meta.xml";
const std::string kReaders = "permissionsets/Brindlesync_Asset_Readers.permissionset-meta.xml";
const std::string kTab = "tabs/Asset_RMM__c.tab-meta.xml";
const std::string kLayout = "layouts/Asset_RMM__c-Asset RMM Layout.layout-meta.xml";
const std::string kInService = "objects/Asset_RMM__c/listViews/In_Service.listView-meta.xml";

// The layout item that shows `field`.
pugi::xml_node itemOf(pugi::xml_node root, const std::string& field) {
  // Searches in document order and returns the first match. An item without a field element yields
  // empty text, so it is passed over when a real name is sought.
  for (pugi::xml_node section : root.children("layoutSections")) {
    for (pugi::xml_node column : section.children("layoutColumns")) {
      for (pugi::xml_node item : column.children("layoutItems")) {
        if (item.child("field").text().get() == field) return item;
      }
    }
  }
  // A null node is harmless to setChild: pugixml ignores edits on it. The project then stays
  // unchanged and the test fails for want of a violation.
  return {};
}

// For example, "CPU__c" becomes "objects/Asset_RMM__c/fields/CPU__c.field-meta.xml".
std::string assetField(const std::string& name) { return kAsset + name + ".field-meta.xml"; }

// Finds a rule by exact name, so rewording a rule means rewording its entries in the table too.
const Rule& ruleNamed(const std::string& name) {
  for (const Rule& rule : Rules()) {
    if (rule.name == name) return rule;
  }
  // ASSERT macros need a void function, so this records the failure and carries on to return a
  // rule that reports nothing.
  ADD_FAILURE() << "no rule named " << name;
  // Static because a reference to it is returned and must outlive the call.
  static const Rule none{"", [](const Project&) { return std::vector<Violation>{}; }};
  return none;
}

// Starts each violation on a new line, so the result can follow a heading directly. An empty list
// gives an empty string.
std::string describe(const std::vector<Violation>& violations) {
  std::string out;
  for (const Violation& v : violations) out += "\n  " + v.file + ": " + v.text;
  return out;
}

// Overwrites the text of the first child with that name, or appends the child last when there is
// none. pugixml copies the value, which is why callers may pass c_str() of a temporary string.
void setChild(pugi::xml_node node, const char* name, const char* value) {
  pugi::xml_node child = node.child(name);
  if (!child) child = node.append_child(name);
  child.text().set(value);
}

// Removes only the first child of that name and does nothing when there is none.
void removeChild(pugi::xml_node node, const char* name) { node.remove_child(name); }

// The first fieldPermissions entry that grants `field`.
pugi::xml_node grantOf(pugi::xml_node root, const std::string& field) {
  for (pugi::xml_node grant : root.children("fieldPermissions")) {
    if (childText(grant, "field") == field) return grant;
  }
  // As in itemOf, a null node turns the planned edit into a no-op that the test then notices.
  return {};
}

struct Mistake {
  std::string rule;  // the rule that must catch it
  // The path before planting, as Project::find looks it up; plant may change it afterwards.
  std::string file;
  // Only printed in the failure trace, to tell apart entries that share a rule and a file.
  std::string what;
  // Takes the whole File, not just its root, because some mistakes change the path as well.
  std::function<void(File&)> plant;
  // Empty stands for the planted file's own path, read after planting, so a renamed file is
  // expected under its new name.
  std::string reportedIn = "";  // the file the rule names, when not the planted one
};

std::vector<Mistake> Mistakes() {
  // Adapts an edit of the root element to the File signature of plant. The inner lambda captures
  // fn by copy because it is called long after this function has returned.
  auto root = [](std::function<void(pugi::xml_node)> fn) {
    return [fn](File& file) { fn(file.root()); };
  };
  // Entries do not build on one another, since each is planted in its own copy of the project.
  // Mistakes about limits mostly go just one past them: a label of 41 characters against 40, a
  // length of 256 against 255, a precision of 19 against 18.
  return {
      {"well-formed, with the root element of its kind", kSiren, "root element misspelt",
       root([](pugi::xml_node r) { r.set_name("CustomFeld"); })},
      {"well-formed, with the root element of its kind", kSiren, "no metadata namespace",
       root([](pugi::xml_node r) { r.remove_attribute("xmlns"); })},
      {"fullName matches the file name", kSiren, "fullName of another case",
       root([](pugi::xml_node r) { setChild(r, "fullName", "SIREN__c"); })},
      {"custom field API name", kSiren, "name starting with a digit",
       [](File& f) {
         // Path and fullName change together, so the two still agree and the leading digit is the
         // only thing wrong with the name.
         f.path = "objects/Account/fields/9Siren__c.field-meta.xml";
         setChild(f.root(), "fullName", "9Siren__c");
       }},
      {"custom field API name", kSiren, "no __c suffix",
       [](File& f) {
         // Again both change together, leaving the missing suffix as the mistake.
         f.path = "objects/Account/fields/Siren.field-meta.xml";
         setChild(f.root(), "fullName", "Siren");
       }},
      {"labels of 1 to 40 characters (80 for names and permission sets)", assetField("CPU__c"),
       "label of 41 characters",
       root([](pugi::xml_node r) { setChild(r, "label", std::string(41, 'x').c_str()); })},
      {"labels of 1 to 40 characters (80 for names and permission sets)", kObject,
       "no plural label", root([](pugi::xml_node r) { removeChild(r, "pluralLabel"); })},
      {"descriptions within their length", kPermissionSet, "description of 256 characters",
       root([](pugi::xml_node r) { setChild(r, "description", std::string(256, 'x').c_str()); })},
      {"a field type these rules know", assetField("RAM__c"), "unknown type",
       root([](pugi::xml_node r) { setChild(r, "type", "Numbre"); })},
      {"only the elements the field type takes", assetField("Domain__c"), "precision on Text",
       root([](pugi::xml_node r) { setChild(r, "precision", "18"); })},
      {"Text: a length of 1 to 255", assetField("Domain__c"), "length 256",
       root([](pugi::xml_node r) { setChild(r, "length", "256"); })},
      {"Text: a length of 1 to 255", assetField("PublicIP__c"), "no length",
       root([](pugi::xml_node r) { removeChild(r, "length"); })},
      {"Long Text Area: a length and visible lines", assetField("Usernames__c"), "no visible lines",
       root([](pugi::xml_node r) { removeChild(r, "visibleLines"); })},
      {"Long Text Area: a length and visible lines", assetField("Usernames__c"), "length 255",
       root([](pugi::xml_node r) { setChild(r, "length", "255"); })},
      {"Number: precision at most 18, scale at most the precision", assetField("Disk__c"),
       "precision 19", root([](pugi::xml_node r) { setChild(r, "precision", "19"); })},
      {"Number: precision at most 18, scale at most the precision", kSiren,
       "scale over the precision", root([](pugi::xml_node r) { setChild(r, "scale", "10"); })},
      {"lookup: referenceTo, relationshipName and a delete constraint", assetField("Compte__c"),
       "no referenceTo", root([](pugi::xml_node r) { removeChild(r, "referenceTo"); })},
      {"lookup: referenceTo, relationshipName and a delete constraint", assetField("Contact__c"),
       "no relationshipName", root([](pugi::xml_node r) { removeChild(r, "relationshipName"); })},
      {"lookup: referenceTo, relationshipName and a delete constraint", assetField("Contact__c"),
       "no delete constraint", root([](pugi::xml_node r) { removeChild(r, "deleteConstraint"); })},
      {"lookup: referenceTo, relationshipName and a delete constraint", assetField("Compte__c"),
       "required with SetNull", root([](pugi::xml_node r) { setChild(r, "required", "true"); })},
      {"checkbox: a default, never required", assetField("IsServer__c"), "no default",
       root([](pugi::xml_node r) { removeChild(r, "defaultValue"); })},
      {"external Id and unique only on Text and Number", assetField("LastReport__c"),
       "external Id on a DateTime",
       root([](pugi::xml_node r) { setChild(r, "externalId", "true"); })},
      {"picklist: named values, at most one default", kStatus, "a value twice",
       root([](pugi::xml_node r) {
         // Copies the first value with all its children to the end of the same definition, so its
         // name occurs twice.
         pugi::xml_node set = r.child("valueSet").child("valueSetDefinition");
         set.append_copy(set.child("value"));
       })},
      {"picklist: named values, at most one default", kStatus, "no values",
       root([](pugi::xml_node r) { removeChild(r, "valueSet"); })},
      {"object: a name field, a deployment status and a sharing model", kObject,
       "name field of type Number",
       root([](pugi::xml_node r) { setChild(r.child("nameField"), "type", "Number"); })},
      {"object: a name field, a deployment status and a sharing model", kObject,
       "unknown sharing model",
       root([](pugi::xml_node r) { setChild(r, "sharingModel", "Public"); })},
      {"permission set names only fields that exist", kPermissionSet, "a field of no file",
       root([](pugi::xml_node r) {
         // Redirects an existing grant instead of adding one, so its other settings stay as
         // shipped.
         setChild(grantOf(r, "Asset_RMM__c.CPU__c"), "field", "Asset_RMM__c.Processor__c");
       })},
      {"permission set names only fields that exist", kPermissionSet, "an unknown standard field",
       root([](pugi::xml_node r) {
         setChild(grantOf(r, "Account.Phone"), "field", "Account.Telephone");
       })},
      {"permission set names only objects that exist", kPermissionSet, "an object of no file",
       root([](pugi::xml_node r) {
         // Edits the first objectPermissions entry, whichever object it names; the new name is one
         // M short.
         setChild(r.child("objectPermissions"), "object", "Asset_RM__c");
       })},
      {"no field-level security on a required field", assetField("ExternalID__c"),
       "the external Id made required",
       // Both permission sets grant it; the readers' comes first in name order.
       root([](pugi::xml_node r) { setChild(r, "required", "true"); }), kReaders},
      {"edit implies read, delete edit, view all read", kPermissionSet, "edit without read",
       root([](pugi::xml_node r) {
         // Only the read right is taken away. The contradiction depends on the shipped grant for
         // this field allowing edit.
         setChild(grantOf(r, "Asset_RMM__c.Serial__c"), "readable", "false");
       })},
      {"edit implies read, delete edit, view all read", kPermissionSet, "view all without read",
       root(
           [](pugi::xml_node r) { setChild(r.child("objectPermissions"), "allowRead", "false"); })},
      {"each field and object granted once", kPermissionSet, "a field granted twice",
       root([](pugi::xml_node r) {
         // The first argument is the node to copy, the second the place to put it after. The
         // duplicate lands right behind the original, among the other fieldPermissions.
         r.insert_copy_after(r.child("fieldPermissions"), r.child("fieldPermissions"));
       })},
      {"tab: a custom object's, with a tab style", kTab, "a style by name only",
       root([](pugi::xml_node r) { setChild(r, "motif", "Computer"); })},
      {"tab: a custom object's, with a tab style", kTab, "a style numbered 101",
       root([](pugi::xml_node r) { setChild(r, "motif", "Custom101: Computer"); })},
      {"tab: a custom object's, with a tab style", kTab, "not a custom object's tab",
       root([](pugi::xml_node r) { setChild(r, "customObject", "false"); })},
      {"layout: fields that exist, once each, the name field required or read-only", kLayout,
       "a field of no file",
       root([](pugi::xml_node r) { setChild(itemOf(r, "CPU__c"), "field", "Processor__c"); })},
      {"layout: fields that exist, once each, the name field required or read-only", kLayout,
       "a field shown twice",
       root([](pugi::xml_node r) { setChild(itemOf(r, "CPU__c"), "field", "RAM__c"); })},
      {"layout: fields that exist, once each, the name field required or read-only", kLayout,
       "the name editable",
       root([](pugi::xml_node r) { setChild(itemOf(r, "Name"), "behavior", "Edit"); })},
      {"field history: on an object that enables it, at most 20 fields", kSiren,
       "a field of an object without history",
       root([](pugi::xml_node r) { setChild(r, "trackHistory", "true"); })},
      {"field history: on an object that enables it, at most 20 fields", assetField("CPU__c"),
       "a long text area tracked", root([](pugi::xml_node r) {
         // Other elements of the field are left as they were for its former type. That does no
         // harm, because only the rule named in the entry is run on the result.
         setChild(r, "trackHistory", "true");
         setChild(r, "type", "LongTextArea");
       })},
      {"permission set tab settings: a tab of the project, a known visibility", kReaders,
       "a tab of no file",
       root([](pugi::xml_node r) { setChild(r.child("tabSettings"), "tab", "Asset_RM__c"); })},
      {"permission set tab settings: a tab of the project, a known visibility", kReaders,
       "an unknown visibility",
       root([](pugi::xml_node r) { setChild(r.child("tabSettings"), "visibility", "Shown"); })},
      {"labels of 1 to 40 characters (80 for names and permission sets)", kLayout,
       "a section without its label",
       root([](pugi::xml_node r) { removeChild(r.child("layoutSections"), "label"); })},
      {"list view: known columns and filters, a filter scope", kInService,
       "a filter on a field of no file",
       root([](pugi::xml_node r) { setChild(r.child("filters"), "field", "Retire__c"); })},
      {"list view: known columns and filters, a filter scope", kInService,
       "a checkbox compared with false",
       root([](pugi::xml_node r) { setChild(r.child("filters"), "value", "false"); })},
      {"list view: known columns and filters, a filter scope", kInService, "a column of no field",
       root([](pugi::xml_node r) {
         // Adds a new column ahead of the first one. setChild would have overwritten an existing
         // column instead.
         r.insert_child_before("columns", r.child("columns")).text().set("Processor__c");
       })},
      {"labels of 1 to 40 characters (80 for names and permission sets)", kInService,
       "a list view without a label", root([](pugi::xml_node r) { removeChild(r, "label"); })},
      {"a field type these rules know", assetField("RetiredOn__c"), "a date misspelt",
       root([](pugi::xml_node r) { setChild(r, "type", "Datum"); })},
  };
}

TEST(MetadataRules, TheShippedProjectFollowsEveryRule) {
  const Project project = Project::Load(DefaultDir());
  // With a wrong or nearly empty directory the rules would have little to object to and the test
  // would pass without checking much. The message shows which directory was read.
  ASSERT_GE(project.files().size(), 20u) << DefaultDir();
  for (const Rule& rule : Rules()) {
    const auto violations = rule.check(project);
    // EXPECT rather than ASSERT, so one run lists the violations of every rule.
    EXPECT_TRUE(violations.empty()) << rule.name << ":" << describe(violations);
  }
}

TEST(MetadataRules, EachRuleCatchesAPlantedMistake) {
  for (const Mistake& mistake : Mistakes()) {
    SCOPED_TRACE(mistake.rule + ": " + mistake.what + " in " + mistake.file);
    // Loaded anew for each entry because plant edits the documents in place, and an earlier
    // mistake would otherwise still be there.
    Project project = Project::Load(DefaultDir());
    const Rule& rule = ruleNamed(mistake.rule);
    // The rule must be quiet beforehand, or an existing violation could pass for the planted one.
    // A failing ASSERT ends the whole test, so later entries are not tried.
    ASSERT_TRUE(rule.check(project).empty());
    // Must come before plant, which may change the path that find searches by.
    File* file = project.find(mistake.file);
    ASSERT_NE(file, nullptr);
    mistake.plant(*file);
    const auto violations = rule.check(project);
    // Also protects the call to front() below, which is undefined on an empty vector.
    ASSERT_FALSE(violations.empty());
    // Only the first violation is compared, so further ones are allowed. For the entry with the
    // digit, file->path is by now the one ending in 9Siren__c.field-meta.xml.
    EXPECT_EQ(violations.front().file, mistake.reportedIn.empty() ? file->path : mistake.reportedIn)
        << describe(violations);
  }
}

TEST(MetadataRules, EveryRuleHasAPlantedMistake) {
  const auto mistakes = Mistakes();
  for (const Rule& rule : Rules()) {
    bool planted = false;
    // Compares names exactly; one matching entry is enough for a rule.
    for (const Mistake& m : mistakes) planted |= m.rule == rule.name;
    EXPECT_TRUE(planted) << rule.name;
  }
}

TEST(MetadataRules, AFileThatIsNotXmlIsReported) {
  Project project = Project::Load(DefaultDir());
  File* file = project.find(kSiren);
  ASSERT_NE(file, nullptr);
  // fullName is never closed, so the parser meets the end tag of CustomField while fullName is
  // still open and reports an error. The result converts to false.
  const bool parsed = file->doc->load_string("<CustomField><fullName>Siren__c</CustomField>");
  ASSERT_FALSE(parsed);
  // Parsing straight into doc bypasses Project::Load and leaves this field alone, so the test
  // fills it in itself.
  file->parseError = "mismatched end tag";
  const auto violations =
      ruleNamed("well-formed, with the root element of its kind").check(project);
  // Exactly one: the broken text has no xmlns attribute either, yet the file must not be reported
  // a second time for that.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].file, kSiren);
}

}  // namespace
}  // namespace metadata
