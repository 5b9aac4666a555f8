/*
 * Reads back the asset records the org holds and tells whether a write would change them.
 * heldAssetsQuery builds the query, ReadHeldAssets runs it through all pages and heldFrom turns
 * each row into a HeldAsset keyed by external Id, which holdsAlready, inServiceOf and excludedOf
 * then examine. Query, reading and comparison all walk the same AssetFields table. A value that
 * cannot be read or compared with certainty counts as different, so doubt leads to a write, not to
 * a skipped one.
 */
#include "salesforce/heldAssets.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "salesforce/pager.hpp"
#include "salesforce/soql.hpp"

namespace salesforce {

namespace {

// The largest whole number a double holds exactly, and every one below it.
constexpr double kExactDoubleLimit = 9007199254740992.0;  // 2^53

// Salesforce gives an Id in 15 characters or in 18, the same 15 followed by a checksum.
std::string_view idKey(std::string_view id) { return id.substr(0, 15); }

// Two empty lookups match and an empty one never matches a filled one; filled ones match on 15
// characters, so both forms of an Id are equal.
bool sameLookup(std::string_view sent, std::string_view held) {
  if (sent.empty() || held.empty()) return sent.empty() && held.empty();
  return idKey(sent) == idKey(held);
}

std::string cutAsField(const AssetField& field, std::string_view text) {
  switch (field.cut) {
    case FieldCut::Units:
      return cutToUnits(text, field.length);
    case FieldCut::AddressList:
      return cutAddressList(text, field.length);
    case FieldCut::None:
      break;
  }
  return std::string(text);
}

// Reads one value into the member the field's table row names; false when it cannot be read
// safely as that member's type.
bool readInto(const AssetField& field, const larkspur::Value& value, AssetRecord& record) {
  // The member's type picks the branch at compile time; a table row with a member of a new type
  // fails to compile at the static_assert until it gets a branch.
  return std::visit(
      [&](auto member) -> bool {
        auto& out = record.*member;
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (value.IsNull()) return true;  // empty text is stored as null
          const std::string* text = value.As<std::string>();
          if (text != nullptr) out = *text;
          return text != nullptr;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (const std::int64_t* whole = value.As<std::int64_t>()) {
            out = *whole;
            // The number is stored either way, but beyond 2^53 it is reported as unreadable, since
            // it may have been rounded on its way through a double.
            return std::abs(static_cast<double>(*whole)) <= kExactDoubleLimit;
          }
          const double* number = value.As<double>();
          // 42.0 is read as 42, while 42.5 is refused. The limit also keeps the cast below within
          // the range of int64.
          if (number == nullptr || std::trunc(*number) != *number ||
              std::abs(*number) > kExactDoubleLimit) {
            return false;
          }
          out = static_cast<std::int64_t>(*number);
          return true;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
          if (value.IsNull()) {
            out = false;
            return true;
          }
          const bool* flag = value.As<bool>();
          if (flag != nullptr) out = *flag;
          return flag != nullptr;
        } else if constexpr (std::is_same_v<T, platform::DateTime>) {
          const std::string* text = value.As<std::string>();
          if (text == nullptr) return false;
          auto parsed = parseSalesforceDateTime(*text);
          if (parsed) out = *parsed;
          return parsed.has_value();
        } else {
          static_assert(std::is_same_v<T, std::optional<std::string>>);
          // Null leaves the optional empty, which the plain == in sameValue tells apart from an
          // empty text.
          if (value.IsNull()) return true;
          const std::string* text = value.As<std::string>();
          if (text != nullptr) out = *text;
          return text != nullptr;
        }
      },
      field.member);
}

// Whether the held value of one field is the one a write of `sent` sends.
bool sameValue(const AssetField& field, const AssetRecord& held, const AssetRecord& sent) {
  return std::visit(
      [&](auto member) -> bool {
        const auto& want = sent.*member;
        const auto& have = held.*member;
        using T = std::decay_t<decltype(want)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // A contact that is no Contact Id is refused, and the record written without it: the
          // org holds no contact then, and a write would change nothing.
          if (member == &AssetRecord::Contact && !isContactID(want)) return have.empty();
          if (field.type == FieldType::Lookup) return sameLookup(want, have);
          if (field.type == FieldType::ExternalID) return want == have;
          // Both sides are cut as a write cuts them: with a length of 5, a sent "ABCDEFG" equals a
          // held "ABCDE", where a plain comparison would find a change in every run.
          return cutAsField(field, want) == cutAsField(field, have);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Equal numbers beyond 2^53 still count as different, because rounding could have made
          // them equal.
          return want == have && std::abs(static_cast<double>(want)) <= kExactDoubleLimit;
        } else if constexpr (std::is_same_v<T, platform::DateTime>) {
          // Salesforce keeps milliseconds at most, and writers round or cut them: the second.
          return want.seconds == have.seconds;
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          return want.value_or(false) == have.value_or(false);
        } else {
          return want == have;
        }
      },
      field.member);
}

}  // namespace

std::string heldAssetsQuery(HeldFields more, std::optional<std::string_view> accountID) {
  std::string query = more.serial ? "SELECT Id, " : "SELECT ";
  bool first = true;
  for (const AssetField& field : AssetFields) {
    // Matching by serial reads the Service fields too, even when `service` is false.
    if (field.group == FieldGroup::Service && !more.service && !more.serial) continue;
    if (field.group == FieldGroup::Serial && !more.serial) continue;
    if (!first) query += ", ";
    query += field.name;
    first = false;
  }
  if (more.exclusion) {
    query += ", ";
    query += AssetExcludedField;
  }
  query += " FROM ";
  query += AssetObject;
  if (accountID) query += " WHERE Compte__c = " + soqlLiteral(*accountID);
  return query;
}

HeldAsset heldFrom(const larkspur::SObject& record) {
  HeldAsset held;
  held.id = record.StringField("Id");
  for (const AssetField& field : AssetFields) {
    if (!readInto(field, record.InterfaceField(field.name), held.record)) {
      // An unreadable field does not fail the record: its name is noted, and holdsAlready treats
      // it as a difference if the write carries it.
      held.uncomparable.insert(field.name);
    }
  }
  const larkspur::Value flag = record.InterfaceField(AssetExcludedField);
  if (const bool* excluded = flag.As<bool>()) held.excluded = *excluded;
  return held;
}

tl::expected<HeldAssets, platform::Error> ReadHeldAssets(larkspur::Client& Cli,
                                                         std::string_view query) {
  std::optional<platform::Error> failed;
  auto records = readAllPages(Cli, query, [&failed](std::string_view, const larkspur::Error& err) {
    if (!failed) failed = err;
  });
  // One failed page discards the pages already read, so that a partial map is not taken for all
  // the org holds. The first error reported is the one returned.
  if (failed) return tl::make_unexpected(*failed);
  if (!records) return tl::make_unexpected(platform::Error("the query gave no answer"));
  HeldAssets out;
  for (const larkspur::SObject& record : *records) {
    HeldAsset held = heldFrom(record);
    // A copy, because `held` is moved into the map under this key. Of two records with the same
    // Id, the later in the answer stays.
    std::string id = held.record.ExternalID;
    // A record without an external Id was made by hand: no asset of the job is it.
    if (!id.empty()) out.insert_or_assign(std::move(id), std::move(held));
  }
  return out;
}

bool holdsAlready(const HeldAsset& held, const AssetRecord& sent) {
  for (const AssetField& field : AssetFields) {
    // Fields the write does not carry are left as they are in the org, so a difference there is no
    // reason to write.
    if (!carries(sent, field)) continue;
    if (held.uncomparable.count(field.name) || !sameValue(field, held.record, sent)) return false;
  }
  return true;
}

std::vector<std::string> inServiceOf(const HeldAssets& held, std::string_view accountID) {
  std::vector<std::string> out;
  for (const auto& [id, asset] : held) {
    if (asset.record.Retired.value_or(false) || asset.excluded) continue;
    // The test for an empty account is needed because sameLookup finds two empty Ids equal.
    if (!asset.record.Account.empty() && sameLookup(asset.record.Account, accountID)) {
      out.push_back(id);
    }
  }
  return out;
}

std::vector<std::string> excludedOf(const HeldAssets& held, std::string_view accountID) {
  std::vector<std::string> out;
  for (const auto& [id, asset] : held) {
    // Retired records are included here, unlike in inServiceOf.
    if (asset.excluded && !asset.record.Account.empty() &&
        sameLookup(asset.record.Account, accountID)) {
      out.push_back(id);
    }
  }
  return out;
}

tl::expected<platform::DateTime, platform::Error> parseSalesforceDateTime(std::string_view text) {
  std::string rfc(text);
  // "+0000" at the end, as the REST API writes offsets: RFC 3339 wants "+00:00".
  const std::size_t n = rfc.size();
  // In "2024-03-01T10:15:00.000+0000", of 28 characters, the sign is at index 23 and the colon
  // goes in at 26. Texts ending in "Z" or "+00:00" pass unchanged.
  if (n >= 5 && (rfc[n - 5] == '+' || rfc[n - 5] == '-') &&
      rfc.find(':', n - 5) == std::string::npos && rfc.find('T') != std::string::npos) {
    rfc.insert(n - 2, ":");
  }
  return platform::ParseRFC3339(rfc);
}

}  // namespace salesforce
