/*
 * Encode hands a new Writer and an empty Error to EncodeValue, which picks one branch per type at
 * compile time and calls itself for what optionals, lists and maps hold. For a record it goes
 * through EncodeFields, which walks the field table and calls back into EncodeValue for each
 * member. A failure is put in the shared Error and comes back as false through every level, so the
 * partly written text is dropped with the Writer. The type traits and the field table also serve
 * the decoder.
 */
#pragma once

// The field-table machinery and the encoder behind json::Encode (included by platform/json.hpp;
// not meant to be included on its own). The decoder, which needs the parser, is in
// platform/json_decode.hpp.

#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/strings.hpp"

namespace platform::json::detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
// Only maps keyed by std::string match, since a JSON member name is a string; a map with another
// key type ends at the static_assert in EncodeValue.
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

// Exact types only: an unsigned or 8-bit integer member does not compile.
template <class T>
inline constexpr bool kIsInt = std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
                               std::is_same_v<T, std::int64_t>;

// The field table of a record, made once per record type.
template <Record T>
inline constexpr auto kFields = T::JsonFields();
template <Record T>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_const_t<decltype(kFields<T>)>>;

// ---------------------------------------------------------------------------------------------
// Encoding

template <class T>
bool EncodeValue(Writer& w, const T& v, Error& err);

template <Record T, std::size_t... I>
bool EncodeFields(Writer& w, const T& r, Error& err, std::index_sequence<I...>) {
  // The fold runs left to right in table order and stops at the first value that fails; an empty
  // table yields true, so the record becomes {}.
  return ((w.Key(std::get<I>(kFields<T>).key),
           EncodeValue(w, r.*(std::get<I>(kFields<T>).member), err)) &&
          ...);
}

template <class T>
bool EncodeValue(Writer& w, const T& v, Error& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInt<T>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (auto r = w.Double(v); !r) return err = r.error(), false;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (auto r = w.Time(v); !r) return err = r.error(), false;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Bytes is itself a vector, so this test must precede the vector branch, where its uint8_t
    // elements would match no branch and fail to compile.
    w.Base64(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (auto r = w.Generic(v); !r) return err = r.error(), false;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      return EncodeValue(w, *v, err);
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) {
      // Returning here leaves the array unclosed, which is harmless because Encode discards the
      // text on failure.
      if (!EncodeValue(w, e, err)) return false;
    }
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    // std::map walks its keys in byte order already.
    w.BeginObject();
    for (const auto& [key, e] : v) {
      w.Key(key);
      if (!EncodeValue(w, e, err)) return false;
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    if (!EncodeFields(w, v, err, std::make_index_sequence<kFieldCount<T>>{})) return false;
    w.EndObject();
  } else {
    // The condition depends on T, so it fires only when an unsupported type is actually encoded.
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
  return true;
}

}  // namespace platform::json::detail

namespace platform::json {

template <class T>
tl::expected<std::string, Error> Encode(const T& value) {
  Writer w;
  Error err;
  if (!detail::EncodeValue(w, value, err)) return tl::unexpected(std::move(err));
  return w.Take();
}

}  // namespace platform::json
