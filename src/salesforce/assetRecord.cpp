/*
 * Turns an AssetRecord into the object an upsert sends, by walking the rows of AssetFields.
 * toSObject asks carries whether this write takes a field, and fieldValue for its value. It
 * shortens nothing itself, so cutToFields, which edits the record in place, has to run first.
 */
#include "salesforce/assetRecord.hpp"

#include <algorithm>

#include <type_traits>
#include <utility>

namespace salesforce {

namespace {

bool isAddressSeparator(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t'; }

}  // namespace

const AssetField* findAssetField(std::string_view name) {
  for (const AssetField& field : AssetFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

bool isContactID(std::string_view id) {
  if ((id.size() != 15 && id.size() != 18) || !id.starts_with("003")) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool carries(const AssetRecord& record, const AssetField& field) {
  switch (field.group) {
    case FieldGroup::Identity:
      return true;
    case FieldGroup::Listing:
      return !record.RetirementOnly;
    case FieldGroup::Service:
      // Both departure fields hang on Retired alone: with Retired false and no RetiredOn, the date
      // is sent as null rather than left out.
      return record.Retired.has_value();
    case FieldGroup::Serial:
      // The former Ids go only with the re-key, which names its fields itself.
      return field.name == "ReplacedBy__c" && record.ReplacedBy.has_value();
  }
  return false;
}

larkspur::Value fieldValue(const AssetRecord& record, const AssetField& field) {
  // The variant holds a pointer to member, so the visit picks the member's type at compile time;
  // an empty optional becomes null, while an empty plain string is passed on as it is.
  return std::visit(
      [&record](auto member) -> larkspur::Value {
        const auto& value = record.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::optional<bool>> ||
                      std::is_same_v<T, std::optional<std::string>>) {
          if (!value) return nullptr;
          return *value;
        } else {
          return value;
        }
      },
      field.member);
}

std::string cutToUnits(std::string_view text, std::size_t length) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;     // inside a character
    // With a limit of 2, "a" followed by an emoji counts 1, then 3, so the text is cut before the
    // emoji's first byte and only "a" is left.
    units += (c & 0xF8) == 0xF0 ? 2 : 1;  // beyond the BMP: two UTF-16 units
    if (units > length) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string cutAddressList(std::string_view value, std::size_t units) {
  std::string cut = cutToUnits(value, units);
  // Equal sizes mean nothing was cut; past this point value[cut.size()] is a valid index.
  if (cut.size() == value.size()) return cut;
  // Cut inside an address, it would be another valid address (2001:db8:85a3:: of
  // 2001:db8:85a3::8a2e:370:7334): the list ends with the last address that fits whole.
  if (!isAddressSeparator(value[cut.size()])) {
    std::size_t at = cut.size();
    while (at > 0 && !isAddressSeparator(cut[at - 1])) --at;
    // One token longer than the field is no address: cut as any text is.
    if (at == 0) return cut;
    cut.resize(at);
  }
  while (!cut.empty() && isAddressSeparator(cut.back())) cut.pop_back();
  return cut;
}

void cutToFields(AssetRecord& record) {
  for (const AssetField& field : AssetFields) {
    if (field.cut == FieldCut::None) continue;
    // std::get throws if the row's member is not a plain std::string, so only such rows may have a
    // cut other than None.
    std::string& text = record.*std::get<std::string AssetRecord::*>(field.member);
    text = field.cut == FieldCut::AddressList ? cutAddressList(text, field.length)
                                              : cutToUnits(text, field.length);
  }
}

larkspur::SObject toSObject(const AssetRecord& record) {
  larkspur::SObject out;
  out.setType(std::string(AssetObject));
  out.Set("ExternalIDField", std::string(AssetExternalIDField));
  for (const AssetField& field : AssetFields) {
    if (carries(record, field)) out.Set(std::string(field.name), fieldValue(record, field));
  }
  return out;
}

}  // namespace salesforce
