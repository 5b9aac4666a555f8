/*
 * Holds a record as a map of named values, turns those values to and from JSON, and upserts the
 * record by its external Id. TryUpsert checks the required fields, writes the body with
 * writeUpdate, sends it through Client::httpRequest and stores the Id from the answer with
 * setIDFromResponseData. The record's type lives in the "attributes" entry, which may be an
 * SObjectAttributes or a plain Table, and AttributesField hides that difference from the other
 * methods. An upsert reads and may change fields_ without locking, so one record must not be used
 * by several tasks at once.
 */
#include "larkspur/sobject.hpp"

#include <algorithm>

#include "larkspur/force.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace larkspur {

namespace {

// Joins several lambdas into one visitor for std::visit, which picks the overload by the type the
// variant holds. An alternative that no lambda accepts is a compile error, so a new value type
// cannot be forgotten here.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas in the braces, since their types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using WriteResult = tl::expected<void, platform::Error>;

}  // namespace

// Writes one field value as JSON. Tables come out with their members in byte order of names
// (the order of the map).
tl::expected<void, platform::Error> writeValue(platform::json::Writer& w, const Value& value) {
  // Calls itself for the items of lists and tables. A failure comes from a double or a time the
  // writer refuses and is passed up at once, leaving the enclosing arrays and objects open; after
  // an error the writer's output must be thrown away.
  return std::visit(Overloaded{
                        [&](std::nullptr_t) -> WriteResult {
                          w.Null();
                          return {};
                        },
                        [&](bool b) -> WriteResult {
                          w.Bool(b);
                          return {};
                        },
                        [&](double d) -> WriteResult { return w.Double(d); },
                        [&](std::int64_t i) -> WriteResult {
                          w.Int(i);
                          return {};
                        },
                        [&](const std::string& s) -> WriteResult {
                          w.String(s);
                          return {};
                        },
                        [&](const platform::DateTime& t) -> WriteResult { return w.Time(t); },
                        [&](const List& list) -> WriteResult {
                          w.BeginArray();
                          for (const Value& item : list) {
                            if (auto r = writeValue(w, item); !r) return r;
                          }
                          w.EndArray();
                          return {};
                        },
                        [&](const Table& table) -> WriteResult {
                          w.BeginObject();
                          for (const auto& [name, item] : table) {
                            w.Key(name);
                            if (auto r = writeValue(w, item); !r) return r;
                          }
                          w.EndObject();
                          return {};
                        },
                        [&](const SObjectAttributes& a) -> WriteResult {
                          w.BeginObject();
                          w.Key("type");
                          w.String(a.Type);
                          w.Key("url");
                          w.String(a.URL);
                          w.EndObject();
                          return {};
                        },
                    },
                    value.variant());
}

Value Value::FromJson(const platform::json::Value& v) {
  // The JSON side has no separate integer type, so the number 5 arrives as the double 5.0. Nothing
  // here builds an SObjectAttributes either: a record's "attributes" object becomes a Table, the
  // second form that AttributesField accepts.
  return std::visit(Overloaded{
                        [](std::nullptr_t) { return Value(); },
                        [](bool b) { return Value(b); },
                        [](double d) { return Value(d); },
                        [](const std::string& s) { return Value(s); },
                        [](const platform::json::Array& a) {
                          List list;
                          list.reserve(a.size());
                          for (const auto& item : a) list.push_back(FromJson(item));
                          return Value(std::move(list));
                        },
                        [](const platform::json::Object& o) {
                          Table table;
                          for (const auto& [name, item] : o) table.emplace(name, FromJson(item));
                          return Value(std::move(table));
                        },
                    },
                    v.variant());
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

SObject& SObject::Set(std::string key, Value value) {
  // Replaces the value of an existing key, where emplace would silently keep the old one.
  // Returning the record allows calls to be chained.
  fields_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

const Value* SObject::field(std::string_view key) const {
  // The pointer refers to the value inside fields_, so it must not be used after the entry is
  // removed or the record is gone.
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

template <class T>
const T* SObject::fieldAs(std::string_view key) const {
  // Null means either that the field is absent or that it holds another type; callers that must
  // tell these apart need field().
  const Value* v = field(key);
  return v == nullptr ? nullptr : v->As<T>();
}

Value SObject::InterfaceField(std::string_view key) const {
  // A missing field and one holding null both come back as a null Value.
  const Value* v = field(key);
  return v == nullptr ? Value() : *v;
}

std::string SObject::StringField(std::string_view key) const {
  const std::string* s = fieldAs<std::string>(key);
  return s == nullptr ? std::string() : *s;
}

std::optional<SObjectAttributes> SObject::AttributesField() const {
  // The typed form, which setType stores, is tried first. An "attributes" entry of any other type
  // than the two handled here counts as absent.
  if (const auto* attributes = fieldAs<SObjectAttributes>("attributes")) return *attributes;
  if (const auto* table = fieldAs<Table>("attributes")) {
    // The form a query answer delivers.
    SObjectAttributes attributes;
    // A "type" or "url" that is missing or not a string leaves its member empty instead of
    // failing, so Type() can return an empty string even when attributes exist.
    if (auto it = table->find("type"); it != table->end()) {
      if (const auto* s = it->second.As<std::string>()) attributes.Type = *s;
    }
    if (auto it = table->find("url"); it != table->end()) {
      if (const auto* s = it->second.As<std::string>()) attributes.URL = *s;
    }
    return attributes;
  }
  return std::nullopt;
}

std::string SObject::Type() const {
  auto attributes = AttributesField();
  return attributes ? attributes->Type : std::string();
}

void SObject::setType(std::string typeName) {
  SObjectAttributes attributes;
  // Keeps the URL when the entry is already an SObjectAttributes. Any other form is replaced by a
  // new entry that holds the type alone.
  if (const auto* current = fieldAs<SObjectAttributes>("attributes")) {
    attributes = *current;
  }
  attributes.Type = std::move(typeName);
  Set("attributes", std::move(attributes));
}

void SObject::setID(std::string id) { Set("Id", std::move(id)); }

namespace {

// Whether an upsert leaves the field out of its body: the reserved entries, the external Id
// (it travels in the address) and the fields the service does not let a client write.
bool leftOutOfUpdate(std::string_view key, std::string_view externalIDField) {
  // With the external Id field "Ext__c", a record holding "attributes", "Ext__c", "Id" and
  // "Color__c" sends just "Color__c", provided the blacklist does not name it. Both makeCopy and
  // writeUpdate filter through this function, which keeps their members the same.
  if (key == "attributes" || key == "Id" || key == "ExternalIDField" || key == externalIDField) {
    return true;
  }
  return std::find(BlacklistedUpdateFields.begin(), BlacklistedUpdateFields.end(), key) !=
         BlacklistedUpdateFields.end();
}

}  // namespace

Table SObject::makeCopy() const {
  // Looked up once before the loop, as the name is the same for every field.
  const std::string externalIDField = ExternalIDFieldName();
  Table copy;
  for (const auto& [key, value] : fields_) {
    if (!leftOutOfUpdate(key, externalIDField)) copy.emplace(key, value);
  }
  return copy;
}

tl::expected<void, platform::Error> SObject::writeUpdate(platform::json::Writer& w) const {
  // The members of makeCopy(), in the same order, without copying the record for it: the
  // largest cost of an upsert after the exchange itself.
  const std::string externalIDField = ExternalIDFieldName();
  // When every field is left out, the body is still a valid empty object, "{}".
  w.BeginObject();
  for (const auto& [key, value] : fields_) {
    if (leftOutOfUpdate(key, externalIDField)) continue;
    w.Key(key);
    if (auto written = writeValue(w, value); !written) return written;
  }
  w.EndObject();
  return {};
}

SObject* SObject::Upsert(Client* client, std::string_view recordKind) {
  // The error itself is dropped here, but TryUpsert has already logged it. Callers that need the
  // cause should call TryUpsert.
  return TryUpsert(client, recordKind) ? this : nullptr;
}

tl::expected<void, Error> SObject::TryUpsert(Client* c, std::string_view recordKind) {
  // All of these are needed to build the address, so a gap is refused before anything is sent. The
  // address always uses Type(); recordKind only describes the write to httpRequest, and Type()
  // stands in when it is empty.
  if (Type().empty() || c == nullptr || ExternalIDFieldName().empty() || ExternalID().empty()) {
    logLine("required fields are missing");
    return tl::make_unexpected(Error("required fields are missing"));
  }

  // The body is complete before the request starts, so a value that cannot be written costs no
  // exchange with the server.
  platform::json::Writer writer;
  if (auto written = writeUpdate(writer); !written) {
    logLine("failed to convert sobject to json,", written.error().Text());
    return tl::make_unexpected(Error(written.error()));
  }

  // The external Id travels as one path segment: nothing in it may change the address.
  const std::string path = "sobjects/" + Type() + "/" + ExternalIDFieldName() + "/" +
                           platform::url::EscapeSegmentStrict(ExternalID());
  // An upsert by external Id leaves the same record however often it is sent.
  auto answer =
      c->httpRequest("PATCH", c->makeURL(path), writer.Take(), true, nullptr,
                     recordKind.empty() ? std::string_view(Type()) : recordKind, ExternalID());
  if (!answer) {
    logLine("failed to process http request,", answer.error().Text());
    return tl::make_unexpected(answer.error());
  }
  // A 2xx answer without a body is a success that brings no Id, so the record keeps the "Id" it
  // had, if any.
  if (answer->empty()) return {};

  // A failure here does not mean nothing was written: the server had already answered 2xx, and
  // only its body could not be used.
  if (auto stored = setIDFromResponseData(*answer); !stored) {
    logLine("failed to parse response,", stored.error().Text());
    return tl::make_unexpected(stored.error());
  }
  return {};
}

tl::expected<void, Error> SObject::setIDFromResponseData(std::string_view respData) {
  UpsertResponse answer;
  if (auto decoded = platform::json::Decode(respData, answer); !decoded) {
    logLine("failed to process response data,", decoded.error().Text());
    return tl::make_unexpected(Error(decoded.error()));
  }
  // Both the success flag and an Id are required; an answer that reports success with an empty Id
  // is an error and leaves the stored "Id" as it was. Otherwise the new Id replaces any earlier
  // one.
  if (answer.Success && !answer.ID.empty()) {
    setID(std::move(answer.ID));
    return {};
  }
  logLine("unsuccessful");
  return tl::make_unexpected(Unsuccessful());
}

}  // namespace larkspur
