#pragma once

// JSON for the job's records.
//
// A record declares its JSON shape once, as a field table, and one encoder and one decoder serve
// every record:
//
//   struct LoginForm {
//     std::string Email;
//     std::string Password;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::F("email", &LoginForm::Email),
//                              json::F("password", &LoginForm::Password));
//     }
//   };
//
// Member types the codec knows:
//   std::string; bool; std::int16_t, std::int32_t, std::int64_t; double; platform::DateTime;
//   json::Bytes (Base64 in JSON) and std::optional<json::Bytes> (nullopt is absent: null);
//   std::optional<std::vector<T>> (nullopt is absent: null; an empty vector is []);
//   std::optional<std::map<std::string, T>> (absent: null; members in byte order of keys);
//   std::vector<T> (always written as an array); nested records; json::Value (any JSON value).
//
// Encoding writes every field in table order, compact, with "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029 and invalid UTF-8 written as \ufffd; a
// date-time outside the years 0 to 9999 is an error.
//
// Decoding matches members to fields by key (exact match first, else without regard to case),
// ignores unknown members, keeps zero values for missing or null members; a number that does not
// fit an integer field, or a value of the wrong kind, leaves the field at zero and decoding goes
// on but ends with an error; a malformed date-time stops decoding at once with an error (what was
// filled before stays); input that is not well-formed JSON fills nothing; a top-level value of the
// wrong kind fills nothing, with an error; a top-level null fills nothing, without error. Invalid
// UTF-8 in the input is read as U+FFFD.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/datetime.hpp"
#include "platform/error.hpp"
#include "platform/padding.hpp"

namespace platform::json {

using Bytes = std::vector<std::uint8_t>;

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> F(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <class T>
concept Record = requires {
  T::JsonFields();
};

// A generic JSON value, for answers read without a fixed record (Salesforce records, errors).
// Numbers are 64-bit floats; objects keep their members in byte order of names (a later
// duplicate member replaces the earlier one).
class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Variant = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const double* AsNumber() const { return std::get_if<double>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

 private:
  Variant v_;
};

// A compact JSON writer with the escapes described above. Records are written by Encode; this
// is for callers that write maps of their own (the Salesforce upsert body).
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(std::int64_t i);
  void Bool(bool b);
  void Null();
  // Shortest decimal form that reads back as the same value; NaN and infinities are errors.
  tl::expected<void, Error> Double(double d);
  // RFC 3339 text; a year outside 0 to 9999 is an error.
  tl::expected<void, Error> Time(const DateTime& t);
  // A NaN or infinite number inside makes it an error (what was written before stays).
  tl::expected<void, Error> Generic(const Value& v);
  // Bytes as a Base64 string (standard alphabet, "=" padding).
  void Base64(const Bytes& bytes);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Writes a text as a JSON string, escapes included, onto `out`.
void AppendQuoted(std::string& out, std::string_view s);

// Encodes a record (or a vector of records, a Value, ...) as compact JSON.
template <class T>
tl::expected<std::string, Error> Encode(const T& value);

// Decodes `input` into `target`, by the rules above. `target` may be a record, a std::vector
// or std::optional<std::vector> of records, or a Value. A std::string argument whose capacity
// leaves room after the text (json::ReserveForDecode) is read in place, without a copy; a
// top-level list is parsed one element at a time, so memory stays near the decoded records.
template <class T>
tl::expected<void, Error> Decode(std::string_view input, T& target);
// The same for a std::string, read in place (no copy) when its capacity leaves the parser's
// padding spare after the text (see ReserveForDecode). Both are defined in
// platform/json_decode.hpp, which the files that decode include.
template <class S, class T>
requires std::same_as<S, std::string> tl::expected<void, Error> Decode(const S& input, T& target);

// Makes room after the text of `s` so that Decode can read it in place.
inline void ReserveForDecode(std::string& s) { s.reserve(s.size() + kDecodePadding); }

}  // namespace platform::json

#include "platform/json/json_codec.hpp"  // IWYU pragma: export
