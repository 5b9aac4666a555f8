#pragma once

// The describe of an object (GET .../sobjects/NAME/describe): its fields as the session's user
// sees them. Salesforce leaves out of a describe every field the user cannot read, so a field
// that is described is readable; what the user may write, and whether a field is a unique
// external Id, the flags say.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "larkspur/force.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace salesforce {

// One field of a describe: the members the checks read.
struct DescribedField {
  std::string name;
  std::string type;  // "string", "reference", "boolean", "double", ...
  std::int64_t length = 0;
  bool createable = false;
  bool updateable = false;
  bool externalId = false;
  bool unique = false;
  bool nillable = false;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return std::make_tuple(
        json::F("name", &DescribedField::name), json::F("type", &DescribedField::type),
        json::F("length", &DescribedField::length),
        json::F("createable", &DescribedField::createable),
        json::F("updateable", &DescribedField::updateable),
        json::F("externalId", &DescribedField::externalId),
        json::F("unique", &DescribedField::unique), json::F("nillable", &DescribedField::nillable));
  }
};

// An object's describe: its name and the fields the user can read.
struct ObjectDescribe {
  std::string name;
  std::vector<DescribedField> fields;

  // The field of that name; nullptr when the describe does not name it (absent, or unreadable).
  const DescribedField* Field(std::string_view field) const;

  static constexpr auto JsonFields() {
    namespace json = platform::json;
    return std::make_tuple(json::F("name", &ObjectDescribe::name),
                           json::F("fields", &ObjectDescribe::fields));
  }
};

// A describe answer's body; the decoder's complaint when it is not one.
tl::expected<ObjectDescribe, platform::Error> decodeDescribe(const std::string& body);

// Asks the org for the describe of `object` through the session; the refusal or the decoding
// failure as an error value (nothing is logged here: the caller says what it means).
tl::expected<ObjectDescribe, platform::Error> Describe(const larkspur::Client& Cli,
                                                       std::string_view object);

}  // namespace salesforce
