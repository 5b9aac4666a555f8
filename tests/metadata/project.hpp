#pragma once

// The Salesforce DX project under salesforce/ as the tests read it: every metadata file parsed,
// keyed by its path below force-app/main/default, with what the rules and the agreement checks
// need to look up.

#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace metadata {

inline constexpr std::string_view kNamespace = "http://soap.sforce.com/2006/04/metadata";

// One parsed file; `path` is relative to force-app/main/default.
struct File {
  std::string path;
  std::shared_ptr<pugi::xml_document> doc;
  std::string parseError;  // empty when the file is well-formed

  pugi::xml_node root() const { return doc->document_element(); }
  // The file's name without its metadata suffix ("Siren__c" for Siren__c.field-meta.xml).
  std::string stem() const;
  // The object folder a field file lives in ("Account"); empty for other files.
  std::string object() const;
  bool isField() const;
  bool isObject() const;
  bool isPermissionSet() const;
  bool isTab() const;
  bool isLayout() const;
  // The object a layout is for ("Asset_RMM__c" for Asset_RMM__c-Asset RMM Layout); empty for
  // other files.
  std::string layoutObject() const;
  bool isListView() const;
  // The object a list view lists ("Asset_RMM__c"); empty for other files.
  std::string listedObject() const;
};

// A field's access in a permission set.
struct Access {
  bool read = false;
  bool edit = false;
};

class Project {
 public:
  // Reads every *-meta.xml file below `defaultDir` (force-app/main/default).
  static Project Load(const std::string& defaultDir);

  std::vector<File>& files() { return files_; }
  const std::vector<File>& files() const { return files_; }
  // The file at `path`, relative to force-app/main/default; nullptr when absent.
  File* find(std::string_view path);
  const File* find(std::string_view path) const;

  // The custom field "Object.Field__c" as its file declares it; nullptr when absent.
  const File* field(std::string_view object, std::string_view name) const;
  // Custom fields of one object, by name.
  std::set<std::string> fieldsOf(std::string_view object) const;
  // The fields a layout of `object` shows, in order; each as often as it appears.
  std::vector<std::string> layoutFields(std::string_view object) const;
  // Field permissions of the permission set `name`, by "Object.Field".
  std::map<std::string, Access> fieldAccess(std::string_view permissionSet) const;

 private:
  std::vector<File> files_;
};

// The text of the child element `name`, or nothing when there is none.
std::optional<std::string> childText(pugi::xml_node node, const char* name);

// The folder of the repository's project: $BRINDLESYNC_SOURCE_DIR/salesforce/force-app/main/
// default, else the checkout this test was built from.
std::string DefaultDir();

}  // namespace metadata
