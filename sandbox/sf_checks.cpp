/*
 * Judges field values and queries against the schema and words the refusals. A written value
 * passes the edit permission first, then a length check for text or a digit check for numbers; an
 * empty result means no objection. For a query, QueryFields lists the names with their byte
 * offsets, Readable tests them in order, and the first that fails is turned into a message with a
 * caret under it.
 */
#include "sf_checks.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sandbox {
namespace {

FieldRefusal NotEditable(const FieldSpec& field) {
  return {"INVALID_FIELD_FOR_INSERT_UPDATE",
          "Unable to create/update fields: " + field.name +
              ". Please check the security settings of this field and verify that it is "
              "read/write for your profile or permission set."};
}

std::optional<FieldRefusal> CheckLength(const FieldSpec& field, std::string_view text) {
  const bool text_type =
      field.type == FieldSpec::Type::kText || field.type == FieldSpec::Type::kLongText;
  // A length of 0 or less means no limit is known, so nothing is refused. The limit itself is
  // allowed: 80 units fit a field of length 80.
  if (!text_type || field.length <= 0 ||
      SalesforceLength(text) <= static_cast<size_t>(field.length)) {
    return std::nullopt;
  }
  return FieldRefusal{"STRING_TOO_LONG", field.label +
                                             ": data value too large: " + std::string(text) +
                                             " (max length=" + std::to_string(field.length) + ")"};
}

// Salesforce keeps precision - scale digits before the point.
std::optional<FieldRefusal> CheckRange(const FieldSpec& field, simdjson::dom::element value) {
  if (field.type != FieldSpec::Type::kNumber || field.precision <= 0) return std::nullopt;
  // Precision 5 and scale 2 leave 3 digits, so 999 passes and 1000 is refused. Surplus decimals
  // are not looked at.
  const int digits = field.precision - field.scale;
  double magnitude = 0;
  std::int64_t whole = 0;
  std::uint64_t big = 0;
  bool outside = false;
  if (value.get(whole) == simdjson::SUCCESS) {
    // Negating in unsigned arithmetic keeps the smallest 64-bit integer from overflowing.
    const std::uint64_t abs =
        whole < 0 ? 0 - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
    // A signed 64-bit value has at most 19 digits, so with 19 or more allowed it always fits, and
    // the power is not converted to an integer it could overflow.
    outside = digits < 19 && abs >= static_cast<std::uint64_t>(std::pow(10.0, digits));
  } else if (value.get(big) == simdjson::SUCCESS) {
    outside = digits < 20;
  } else if (value.get(magnitude) == simdjson::SUCCESS) {
    outside = std::fabs(magnitude) >= std::pow(10.0, digits);
  }
  if (!outside) return std::nullopt;
  return FieldRefusal{"NUMBER_OUTSIDE_VALID_RANGE",
                      field.label + ": value outside of valid range on numeric field: " +
                          std::string(simdjson::minify(value))};
}

struct FieldRef {
  std::string object;
  std::string field;
  size_t offset = 0;  // byte offset in the query text
};

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
}

// The fields a query names: its select list, and the names compared in its conditions (a
// relationship's field, such as Account.Type on Contact, on the related object).
std::vector<FieldRef> QueryFields(std::string_view soql) {
  // Expects single spaces and upper case around SELECT and FROM; a text of another shape yields no
  // fields, and so no refusal.
  std::vector<FieldRef> refs;
  const size_t from = soql.find(" FROM ");
  if (!soql.starts_with("SELECT ") || from == std::string_view::npos) return refs;
  const size_t object_at = from + 6;
  const size_t object_end = std::min(soql.find(' ', object_at), soql.size());
  const std::string object(soql.substr(object_at, object_end - object_at));
  auto add = [&](size_t at, size_t end) {
    std::string name(soql.substr(at, end - at));
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      refs.push_back({object, name, at});
    } else {
      // The part before the first dot is taken as the object's name, and the offset stays at the
      // start of the whole path.
      refs.push_back({name.substr(0, dot), name.substr(dot + 1), at});
    }
  };
  // 7 is the length of "SELECT ".
  for (size_t i = 7; i < from;) {
    const size_t end = std::min(soql.find(',', i), from);
    add(i, end);
    i = end + 1;
    while (i < from && soql[i] == ' ') ++i;
  }
  for (size_t i = object_end; i < soql.size();) {
    if (soql[i] == '\'') {  // a literal, escapes included
      // A backslash skips the character after it, so an escaped quote does not end the literal and
      // words inside one are not taken for fields.
      for (++i; i < soql.size() && soql[i] != '\''; ++i) i += soql[i] == '\\';
      ++i;
      continue;
    }
    if (!NameChar(soql[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < soql.size() && NameChar(soql[end])) ++end;
    size_t op = end;
    while (op < soql.size() && soql[op] == ' ') ++op;
    // Only a name followed by = or != is kept, which passes over keywords such as WHERE and AND.
    // At the end of the text substr gives an empty view, so nothing matches.
    if (soql.substr(op, 1) == "=" || soql.substr(op, 2) == "!=") add(i, end);
    i = end;
  }
  return refs;
}

bool Readable(const Schema& schema, const FieldRef& ref) {
  // Every object has its records' Id, readable by whoever reads the object.
  if (ref.field == "Id" && schema.objects.count(ref.object) != 0) return true;
  // The compound address is read through its parts, every one of them.
  if (ref.object == "Account" && ref.field == "BillingAddress") {
    for (const char* part :
         {"BillingStreet", "BillingCity", "BillingState", "BillingPostalCode", "BillingCountry"}) {
      const FieldSpec* spec = schema.Field("Account", part);
      if (spec == nullptr || !spec->readable) return false;
    }
    return true;
  }
  // A field missing from the schema and one the user may not read are treated alike, so the
  // message does not tell them apart.
  const FieldSpec* spec = schema.Field(ref.object, ref.field);
  return spec != nullptr && spec->readable;
}

}  // namespace

size_t SalesforceLength(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes are not counted: "é" is two bytes and one unit, an emoji of four bytes
    // counts once here and once more below.
    if ((c & 0xC0) != 0x80) ++units;  // a character starts
    if ((c & 0xF8) == 0xF0) ++units;  // four bytes: beyond the BMP, two UTF-16 units
  }
  return units;
}

std::optional<FieldRefusal> CheckFieldValue(const FieldSpec& field, simdjson::dom::element value) {
  // Permission comes before the null test, so even a null is refused on a field that is not
  // editable.
  if (!field.editable) return NotEditable(field);
  if (value.is_null()) return std::nullopt;
  std::string_view text;
  if (value.get(text) == simdjson::SUCCESS) return CheckLength(field, text);
  return CheckRange(field, value);
}

std::optional<FieldRefusal> CheckFieldText(const FieldSpec& field, std::string_view text) {
  if (!field.editable) return NotEditable(field);
  return CheckLength(field, text);
}

std::optional<std::string> UnreadableQueryField(const Schema& schema, std::string_view soql) {
  for (const FieldRef& ref : QueryFields(soql)) {
    if (Readable(schema, ref)) continue;
    // Columns count from 1 in UTF-16 units. In "SELECT Id, Foo FROM Account" Foo starts at offset
    // 11, so the column is 12 and 11 blanks put the caret under its F.
    const size_t column = SalesforceLength(soql.substr(0, ref.offset)) + 1;
    return "\n" + std::string(soql) + "\n" + std::string(column - 1, ' ') +
           "^\nERROR at Row:1:Column:" + std::to_string(column) + "\nNo such column '" + ref.field +
           "' on entity '" + ref.object +
           "'. If you are attempting to use a custom field, be sure to append the '__c' after "
           "the custom field name. Please reference your WSDL or the describe call for the "
           "appropriate names.";
  }
  return std::nullopt;
}

}  // namespace sandbox
