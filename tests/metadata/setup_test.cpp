// The org's set-up for the people who consult the job's records, as the operations guide
// describes it: Asset_RMM__c shared Read Only (the integration user creates, and so owns, every
// record; nobody else edits what the next run overwrites), a tab, a layout that shows every
// field, and a permission set that lets people read them and nothing more. A field added to the
// object and forgotten on the layout or in that permission set fails here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata/project.hpp"

namespace metadata {
namespace {

constexpr char kObject[] = "Asset_RMM__c";
constexpr char kReaders[] = "Brindlesync_Asset_Readers";
constexpr char kExclusions[] = "Brindlesync_Sync_Exclusions";

const File& fileAt(const Project& project, const std::string& path) {
  const File* file = project.find(path);
  if (file == nullptr) {
    ADD_FAILURE() << "no " << path;
    static const File none{"", std::make_shared<pugi::xml_document>(), ""};
    return none;
  }
  return *file;
}

TEST(OrgSetUp, TheObjectIsSharedReadOnly) {
  const Project project = Project::Load(DefaultDir());
  const File& object = fileAt(project, "objects/Asset_RMM__c/Asset_RMM__c.object-meta.xml");
  EXPECT_EQ(childText(object.root(), "sharingModel"), "Read");
  EXPECT_EQ(childText(object.root(), "externalSharingModel"), "Private");
}

TEST(OrgSetUp, TheObjectHasATab) {
  const Project project = Project::Load(DefaultDir());
  const File& tab = fileAt(project, "tabs/Asset_RMM__c.tab-meta.xml");
  EXPECT_EQ(childText(tab.root(), "customObject"), "true");
}

// Who changed a computer's account, its contact or its service, and when: the object keeps its
// history, of those three fields.
TEST(OrgSetUp, TheAccountContactAndServiceKeepTheirHistory) {
  const Project project = Project::Load(DefaultDir());
  const File& object = fileAt(project, "objects/Asset_RMM__c/Asset_RMM__c.object-meta.xml");
  EXPECT_EQ(childText(object.root(), "enableHistory"), "true");
  std::set<std::string> tracked;
  for (const std::string& field : project.fieldsOf(kObject)) {
    const File* file = project.field(kObject, field);
    if (file != nullptr && childText(file->root(), "trackHistory") == "true") tracked.insert(field);
  }
  EXPECT_EQ(tracked, (std::set<std::string>{"Compte__c", "Contact__c", "Retired__c"}));
}

// The host name is the agent's, written by the job: the layout shows it read-only.
TEST(OrgSetUp, TheLayoutShowsTheNameReadOnly) {
  const Project project = Project::Load(DefaultDir());
  const File* layout = nullptr;
  for (const File& file : project.files()) {
    if (file.isLayout() && file.layoutObject() == kObject) layout = &file;
  }
  ASSERT_NE(layout, nullptr);
  std::string behaviour;
  for (pugi::xml_node section : layout->root().children("layoutSections")) {
    for (pugi::xml_node column : section.children("layoutColumns")) {
      for (pugi::xml_node item : column.children("layoutItems")) {
        if (childText(item, "field") == "Name")
          behaviour = childText(item, "behavior").value_or("");
      }
    }
  }
  EXPECT_EQ(behaviour, "Readonly");
}

TEST(OrgSetUp, TheLayoutShowsEveryFieldOnce) {
  const Project project = Project::Load(DefaultDir());
  const std::vector<std::string> shown = project.layoutFields(kObject);
  const std::multiset<std::string> counted(shown.begin(), shown.end());
  std::set<std::string> expected = project.fieldsOf(kObject);
  expected.insert("Name");
  ASSERT_GT(expected.size(), 20u);
  for (const std::string& field : expected) {
    EXPECT_EQ(counted.count(field), 1u) << field << " is not on the layout once";
  }
}

// The administrators who keep accounts and computers out of the runs (HONOUR_EXCLUSIONS) edit
// the two flags and nothing else: no other field, no create or delete, no user permission.
TEST(OrgSetUp, TheExclusionsAdministratorsEditTheTwoFlagsAndNothingElse) {
  const Project project = Project::Load(DefaultDir());
  const File& set =
      fileAt(project, "permissionsets/" + std::string(kExclusions) + ".permissionset-meta.xml");
  std::map<std::string, std::string> objects;
  for (pugi::xml_node grant : set.root().children("objectPermissions")) {
    std::string granted;
    for (const char* right : {"allowCreate", "allowDelete", "allowEdit", "allowRead",
                              "modifyAllRecords", "viewAllRecords"}) {
      if (childText(grant, right) == "true")
        granted += std::string(granted.empty() ? "" : " ") + right;
    }
    objects[childText(grant, "object").value_or("")] = granted;
  }
  EXPECT_EQ(objects, (std::map<std::string, std::string>{{"Account", "allowEdit allowRead"},
                                                         {kObject, "allowEdit allowRead"}}));
  std::map<std::string, std::string> fields;
  for (const auto& [field, access] : project.fieldAccess(kExclusions)) {
    fields[field] = std::string(access.read ? "read" : "") + (access.edit ? " edit" : "");
  }
  EXPECT_EQ(fields,
            (std::map<std::string, std::string>{{"Account.RMM_Sync_Excluded__c", "read edit"},
                                                {"Asset_RMM__c.Sync_Excluded__c", "read edit"}}));
  EXPECT_FALSE(set.root().child("userPermissions")) << "the administrators get no user permission";
}

// The asset's flag is set on the record's page: the layout lets whoever may edit it do so there.
TEST(OrgSetUp, TheLayoutLetsTheAssetsFlagBeEdited) {
  const Project project = Project::Load(DefaultDir());
  std::string behaviour;
  for (const File& file : project.files()) {
    if (!file.isLayout() || file.layoutObject() != kObject) continue;
    for (pugi::xml_node section : file.root().children("layoutSections")) {
      for (pugi::xml_node column : section.children("layoutColumns")) {
        for (pugi::xml_node item : column.children("layoutItems")) {
          if (childText(item, "field") == "Sync_Excluded__c") {
            behaviour = childText(item, "behavior").value_or("");
          }
        }
      }
    }
  }
  EXPECT_EQ(behaviour, "Edit");
}

TEST(OrgSetUp, TheReadersMayReadEveryFieldAndChangeNothing) {
  const Project project = Project::Load(DefaultDir());
  const File& set =
      fileAt(project, "permissionsets/" + std::string(kReaders) + ".permissionset-meta.xml");
  std::map<std::string, std::string> objects;
  for (pugi::xml_node grant : set.root().children("objectPermissions")) {
    std::string granted;
    for (const char* right : {"allowCreate", "allowDelete", "allowEdit", "allowRead",
                              "modifyAllRecords", "viewAllRecords"}) {
      if (childText(grant, right) == "true") granted += right;
    }
    objects[childText(grant, "object").value_or("")] = granted;
  }
  EXPECT_EQ(objects, (std::map<std::string, std::string>{{kObject, "allowRead"}}));

  std::set<std::string> readable;
  for (const auto& [field, access] : project.fieldAccess(kReaders)) {
    EXPECT_FALSE(access.edit) << field;
    if (access.read) readable.insert(field);
  }
  std::set<std::string> expected;
  for (const std::string& field : project.fieldsOf(kObject))
    expected.insert(kObject + ("." + field));
  EXPECT_EQ(readable, expected);

  std::map<std::string, std::string> tabs;
  for (pugi::xml_node setting : set.root().children("tabSettings")) {
    tabs[childText(setting, "tab").value_or("")] = childText(setting, "visibility").value_or("");
  }
  EXPECT_EQ(tabs, (std::map<std::string, std::string>{{kObject, "Visible"}}));
  EXPECT_FALSE(set.root().child("userPermissions")) << "the readers get no user permission";
}

}  // namespace
}  // namespace metadata
