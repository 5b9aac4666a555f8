#pragma once

// Salesforce's rules for the metadata files this project ships, one entry each, so that a file
// the Metadata API would refuse (or deploy into something the job cannot use) fails here first.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "metadata/project.hpp"

namespace metadata {

struct Violation {
  std::string file;  // relative to force-app/main/default
  std::string text;
};

struct Rule {
  std::string name;
  std::function<std::vector<Violation>(const Project&)> check;
};

// Every rule, in the order they are reported.
const std::vector<Rule>& Rules();

// Standard fields that take field-level security, by "Object.Field", that a permission set of
// this project may name.
const std::set<std::string>& StandardFieldsWithSecurity();
// Standard objects a permission set of this project may name.
const std::set<std::string>& StandardObjects();

}  // namespace metadata
