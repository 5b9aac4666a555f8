/*
 * Walks a metadata folder, parses its "-meta.xml" files with pugixml and answers lookups on them
 * by relative path. Load builds the whole list once and sorts it; after that a lookup composes a
 * path or tests path suffixes and scans the list from the start. A file's kind, object and field
 * name come from its path alone, while layoutFields and fieldAccess read the parsed tree through
 * childText. Absence is an ordinary answer: a null pointer, an empty set or an empty optional.
 */
#include "metadata/project.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace metadata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFieldSuffix = ".field-meta.xml";
constexpr std::string_view kObjectSuffix = ".object-meta.xml";
constexpr std::string_view kPermissionSetSuffix = ".permissionset-meta.xml";
constexpr std::string_view kTabSuffix = ".tab-meta.xml";
constexpr std::string_view kLayoutSuffix = ".layout-meta.xml";
constexpr std::string_view kListViewSuffix = ".listView-meta.xml";

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

// Cuts at the first dot, not the last.
std::string File::stem() const {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.find('.');
  return name.substr(0, dot);
}

std::string File::object() const {
  // Without this test, a list view two folders below its object would yield an object name too.
  if (!isField()) return {};
  // objects/<Object>/fields/<Field>.field-meta.xml
  return fs::path(path).parent_path().parent_path().filename().string();
}

bool File::isField() const { return endsWith(path, kFieldSuffix); }
bool File::isObject() const { return endsWith(path, kObjectSuffix); }
bool File::isPermissionSet() const { return endsWith(path, kPermissionSetSuffix); }
bool File::isTab() const { return endsWith(path, kTabSuffix); }
bool File::isLayout() const { return endsWith(path, kLayoutSuffix); }
bool File::isListView() const { return endsWith(path, kListViewSuffix); }

std::string File::layoutObject() const {
  if (!isLayout()) return {};
  // layouts/<Object>-<Layout Name>.layout-meta.xml
  const std::string name = fs::path(path).filename().string();
  // The first hyphen separates the two, so hyphens in the layout's own name do no harm.
  return name.substr(0, name.find('-'));
}

std::string File::listedObject() const {
  if (!isListView()) return {};
  // objects/<Object>/listViews/<View>.listView-meta.xml
  return fs::path(path).parent_path().parent_path().filename().string();
}

Project Project::Load(const std::string& defaultDir) {
  Project project;
  for (const auto& entry : fs::recursive_directory_iterator(defaultDir)) {
    // The test is on the common ending, so a kind not listed above is loaded too and wellFormed
    // can report it.
    if (!entry.is_regular_file() || !endsWith(entry.path().string(), "-meta.xml")) continue;
    File file;
    // generic_string writes forward slashes on every platform, which the paths composed by the
    // lookups rely on.
    file.path = fs::relative(entry.path(), defaultDir).generic_string();
    // A pugi document cannot be copied; behind a shared pointer, copies of a File share one tree.
    file.doc = std::make_shared<pugi::xml_document>();
    const pugi::xml_parse_result parsed = file.doc->load_file(entry.path().c_str());
    // A file that fails to parse stays in the list with its reason, so the rules can name it.
    if (!parsed) file.parseError = parsed.description();
    project.files_.push_back(std::move(file));
  }
  // Directory iteration has no defined order; sorting keeps reports the same between runs.
  std::sort(project.files_.begin(), project.files_.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  return project;
}

// The pointer aims into files_, so it holds only while the project lives and the vector is not
// resized or reordered.
File* Project::find(std::string_view path) {
  for (File& file : files_) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

const File* Project::find(std::string_view path) const {
  return const_cast<Project*>(this)->find(path);
}

const File* Project::field(std::string_view object, std::string_view name) const {
  return find("objects/" + std::string(object) + "/fields/" + std::string(name) +
              std::string(kFieldSuffix));
}

// Judges by path alone, so a field whose XML did not parse is listed as well.
std::set<std::string> Project::fieldsOf(std::string_view object) const {
  std::set<std::string> names;
  for (const File& file : files_) {
    if (file.isField() && file.object() == object) names.insert(file.stem());
  }
  return names;
}

std::vector<std::string> Project::layoutFields(std::string_view object) const {
  std::vector<std::string> fields;
  for (const File& file : files_) {
    if (!file.isLayout() || !file.parseError.empty() || file.layoutObject() != object) continue;
    for (pugi::xml_node section : file.root().children("layoutSections")) {
      for (pugi::xml_node column : section.children("layoutColumns")) {
        for (pugi::xml_node item : column.children("layoutItems")) {
          if (auto field = childText(item, "field")) fields.push_back(*field);
        }
      }
    }
  }
  return fields;
}

std::map<std::string, Access> Project::fieldAccess(std::string_view permissionSet) const {
  std::map<std::string, Access> access;
  const File* file =
      find("permissionsets/" + std::string(permissionSet) + std::string(kPermissionSetSuffix));
  if (file == nullptr) return access;
  for (pugi::xml_node grant : file->root().children("fieldPermissions")) {
    // A second grant of the same field overwrites the first; grantedOnce reports such repeats.
    Access& a = access[childText(grant, "field").value_or("")];
    a.read = childText(grant, "readable") == "true";
    a.edit = childText(grant, "editable") == "true";
  }
  return access;
}

// Keeps a missing element (nothing) apart from an empty one (""). A null node has no children, so
// chained lookups may be passed in unchecked.
std::optional<std::string> childText(pugi::xml_node node, const char* name) {
  pugi::xml_node child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.text().get());
}

std::string DefaultDir() {
  const char* source = std::getenv("BRINDLESYNC_SOURCE_DIR");
  // A variable set to an empty string counts as unset, and the path compiled in is used.
  const std::string root = source != nullptr && *source != '\0' ? source : METADATA_SOURCE_DIR;
  return root + "/salesforce/force-app/main/default";
}

}  // namespace metadata
