#pragma once

// Generic Salesforce records: a table from field name to value, as a query answer delivers them
// or as a caller fills them, and their upsert by external Id.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "larkspur/errorHelpers.hpp"
#include "platform/datetime.hpp"
#include "platform/json/json.hpp"

namespace larkspur {

struct Client;

// The object type and resource address kept under "attributes".
struct SObjectAttributes {
  std::string Type;  // JSON "type", e.g. "Asset_RMM__c"
  std::string URL;   // JSON "url"
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("type", &SObjectAttributes::Type),
                           platform::json::F("url", &SObjectAttributes::URL));
  }
  friend bool operator==(const SObjectAttributes&, const SObjectAttributes&) = default;
};

class Value;
using List = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

// One field value. Numbers of a query answer are floats; callers store whole numbers as int64.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, bool, double, std::int64_t, std::string,
                               platform::DateTime, List, Table, SObjectAttributes>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<std::int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(platform::DateTime t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Table t) : v_(std::move(t)) {}
  Value(SObjectAttributes a) : v_(std::move(a)) {}

  // A generic JSON value as a field value (objects become tables, arrays lists).
  static Value FromJson(const platform::json::Value& v);

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant v_;
};

// Field names never sent in an upsert body.
inline const std::array<std::string_view, 15> BlacklistedUpdateFields = {
    "LastModifiedDate", "LastReferencedDate", "IsClosed",      "ContactPhone", "CreatedById",
    "CaseNumber",       "ContactFax",         "ContactMobile", "IsDeleted",    "LastViewedDate",
    "SystemModstamp",   "CreatedDate",        "ContactEmail",  "ClosedDate",   "LastModifiedById"};

// The answer of an upsert with a body.
struct UpsertResponse {
  std::string ID;
  bool Success = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("id", &UpsertResponse::ID),
                           platform::json::F("success", &UpsertResponse::Success));
  }
};

// Writes one field value as JSON (tables as objects, their members in byte order of names).
tl::expected<void, platform::Error> writeValue(platform::json::Writer& w, const Value& value);

// A Salesforce record: its fields, nothing of the session it is read or sent through. Reserved
// entries: "attributes" (SObjectAttributes, or the table a query answer delivers), "Id" and
// "ExternalIDField" (name of the field used as external key by Upsert).
class SObject {
 public:
  SObject() = default;
  explicit SObject(Table fields) : fields_(std::move(fields)) {}

  // Stores one entry, replacing what was there; returns the record so that calls chain.
  SObject& Set(std::string key, Value value);

  // A copy of the stored value, or null when there is none.
  Value InterfaceField(std::string_view key) const;
  // The stored text; empty when there is none or it is not text.
  std::string StringField(std::string_view key) const;
  std::string ID() const { return StringField("Id"); }
  std::string ExternalIDFieldName() const { return StringField("ExternalIDField"); }
  std::string ExternalID() const { return StringField(ExternalIDFieldName()); }

  std::optional<SObjectAttributes> AttributesField() const;
  std::string Type() const;
  void setType(std::string typeName);

  void setID(std::string id);

  // The fields to send: without the reserved entries, the external-key field and the
  // blacklisted fields.
  Table makeCopy() const;
  // The JSON object of makeCopy(), as the upsert sends it.
  tl::expected<void, platform::Error> writeUpdate(platform::json::Writer& w) const;

  // Creates or updates the record by its external Id with one PATCH through `client` (none: the
  // record is refused unsent, as one without its type or external Id is). Returns this record on
  // success, nullptr on failure (already logged).
  // `recordKind` describes the write to the transport's layers (the dry run's plan); empty: the
  // record's type.
  SObject* Upsert(Client* client, std::string_view recordKind = {});
  // The same, with the failure as a value: a refusal of the service is a SalesforceError with
  // its status, a 2xx answer without success an Unsuccessful error.
  tl::expected<void, Error> TryUpsert(Client* client, std::string_view recordKind = {});

  // Stores the Id of a successful upsert answer under "Id".
  tl::expected<void, Error> setIDFromResponseData(std::string_view respData);

  const Table& fields() const { return fields_; }

 private:
  // The stored value, or nullptr when there is none; and the same when it is of type T.
  const Value* field(std::string_view key) const;
  template <class T>
  const T* fieldAs(std::string_view key) const;

  Table fields_;
};

}  // namespace larkspur
