// What Salesforce refuses about a field of a write or a query, given the org's schema: a value
// the user may not edit, a text over the field's length, a number beyond its precision, and a
// queried field the user cannot read. Messages in Salesforce's own wording.
#pragma once

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>

#include "sf_schema.hpp"

namespace sandbox {

struct FieldRefusal {
  std::string code;  // INVALID_FIELD_FOR_INSERT_UPDATE, STRING_TOO_LONG, NUMBER_OUTSIDE_VALID_RANGE
  std::string message;
};

// Checks one value a write gives the field (its JSON kind already checked): the user must be
// allowed to edit the field, a text must fit its length, a number its precision.
std::optional<FieldRefusal> CheckFieldValue(const FieldSpec& field, simdjson::dom::element value);
// The same for a text value given outside the body (the external Id of the address).
std::optional<FieldRefusal> CheckFieldText(const FieldSpec& field, std::string_view text);

// The INVALID_FIELD message for the first field of the query (one of the job's, a single line)
// that its object lacks or the user cannot read; nothing when every field can be read.
std::optional<std::string> UnreadableQueryField(const Schema& schema, std::string_view soql);

// The length of a text as Salesforce counts it: UTF-16 code units.
size_t SalesforceLength(std::string_view utf8);

}  // namespace sandbox
