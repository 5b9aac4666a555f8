#pragma once

// The field-table decoder behind json::Decode, on simdjson. Included by the files that decode,
// not by the record headers: only the decoder needs to know the parser.

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace platform::json::detail {

// ---------------------------------------------------------------------------------------------
// Decoding

// The input as the parser reads it: invalid UTF-8 replaced by U+FFFD (in a buffer of this
// thread), and whether the bytes after the text may be read (simdjson::SIMDJSON_PADDING of
// them), so that the parser needs no copy of it.
struct Source {
  std::string_view text;
  bool padded = false;
};
Source Prepare(std::string_view input, bool padded);

// Parses with this thread's parser; the element stays valid until the next parse or Trim on the
// same thread.
tl::expected<simdjson::dom::element, Error> ParseText(std::string_view text, bool padded);

// Cuts a top-level array into the texts of its elements, without checking the elements.
enum class Split { kNotArray, kOk, kMalformed };
Split SplitArray(std::string_view text, std::vector<std::string_view>& parts);

// Gives back the buffers of this thread's parser when one very large input grew them.
void Trim();

// Base-64 (standard alphabet, padded; line breaks are skipped); false when malformed.
bool DecodeBase64(std::string_view text, Bytes& out);

using platform::EqualFold;

// Length of the valid UTF-8 sequence at s[i] (which is 0x80 or above), or 0 when the byte there
// does not start one.
std::size_t Utf8Length(const unsigned char* s, std::size_t i, std::size_t n);

struct DecodeState {
  std::optional<Error> error;  // the first error; decoding goes on
  bool stopped = false;        // a malformed date-time: decoding ends at once

  // A value that does not fit its field: remembered, the field keeps its zero value.
  void Mismatch(simdjson::dom::element e, std::string_view key, std::string_view type);
  void Fail(Error e) {
    if (!error) error = std::move(e);
  }
  void Stop(Error e) {
    error = std::move(e);
    stopped = true;
  }
};

// Reads a generic value.
Value ToValue(simdjson::dom::element e);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, DateTime>) return "time";
  if constexpr (std::is_same_v<T, Bytes>) return "[]uint8";
  if constexpr (IsVector<T>::value) return "array";
  if constexpr (IsMap<T>::value || Record<T>) return "object";
  return "value";
}

template <class T>
void DecodeValue(simdjson::dom::element e, T& out, DecodeState& st, std::string_view key);

// Index of the field that a member name selects: the exact key, else the first key equal to it
// without regard to case; -1 for none. Members mostly come in the order of the table: `next`,
// the field after the last one found, is tried first (keys are unique, so an exact match there
// is the one the search would find).
template <Record T>
int FindField(std::string_view name, std::size_t next) {
  static constexpr auto keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(kFields<T>).key...};
  }
  (std::make_index_sequence<kFieldCount<T>>{});
  if (next < keys.size() && keys[next] == name) return static_cast<int>(next);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], name)) return static_cast<int>(i);
  }
  return -1;
}

template <Record T, std::size_t... I>
void DecodeField(int index, simdjson::dom::element e, T& r, DecodeState& st,
                 std::index_sequence<I...>) {
  ((index == static_cast<int>(I)
        ? DecodeValue(e, r.*(std::get<I>(kFields<T>).member), st, std::get<I>(kFields<T>).key)
        : void()),
   ...);
}

template <class T>
void DecodeInt(simdjson::dom::element e, T& out, DecodeState& st, std::string_view key) {
  // Only numbers without fraction or exponent are read as integers by the parser.
  if (e.type() == simdjson::dom::element_type::INT64) {
    std::int64_t v = e.get_int64().value_unsafe();
    if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(v);
      return;
    }
  }
  st.Mismatch(e, key, TypeName<T>());
}

template <class T>
void DecodeValue(simdjson::dom::element e, T& out, DecodeState& st, std::string_view key) {
  using simdjson::dom::element_type;
  const element_type type = e.type();
  if constexpr (IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if (type == element_type::NULL_VALUE) {
      out.reset();
    } else if constexpr (std::is_same_v<Inner, Bytes>) {
      // A malformed text leaves the byte string as it was (absent).
      Bytes bytes;
      if (type == element_type::STRING && DecodeBase64(e.get_string().value_unsafe(), bytes)) {
        out = std::move(bytes);
      } else {
        DecodeValue(e, bytes, st, key);
      }
    } else if constexpr (IsVector<Inner>::value || IsMap<Inner>::value || Record<Inner>) {
      // A value of the wrong kind does not make a list or table present.
      constexpr element_type kind =
          IsVector<Inner>::value ? element_type::ARRAY : element_type::OBJECT;
      if (type == kind) {
        DecodeValue(e, out ? *out : out.emplace(), st, key);
      } else {
        st.Mismatch(e, key, TypeName<Inner>());
      }
    } else {
      DecodeValue(e, out ? *out : out.emplace(), st, key);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    out = ToValue(e);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (type == element_type::NULL_VALUE) return;
    if (type != element_type::STRING) {
      st.Stop(Error::Decode("json: cannot unmarshal a non-string into a date-time (field " +
                            std::string(key) + ")"));
      return;
    }
    auto t = ParseRFC3339(e.get_string().value_unsafe());
    if (!t) {
      st.Stop(Error::Decode(t.error().Text()));
      return;
    }
    out = *t;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (type == element_type::NULL_VALUE) {
      out.clear();
    } else if (type != element_type::STRING) {
      st.Mismatch(e, key, TypeName<T>());
    } else if (Bytes bytes; DecodeBase64(e.get_string().value_unsafe(), bytes)) {
      out = std::move(bytes);
    } else {
      st.Fail(Error::Decode("json: illegal base64 data in field " + std::string(key)));
    }
  } else {
    // Null leaves every other kind as it is (lists and tables: emptied).
    if (type == element_type::NULL_VALUE) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (type == element_type::STRING) {
        out = e.get_string().value_unsafe();
      } else {
        st.Mismatch(e, key, TypeName<T>());
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (type == element_type::BOOL) {
        out = e.get_bool().value_unsafe();
      } else {
        st.Mismatch(e, key, TypeName<T>());
      }
    } else if constexpr (kIsInt<T>) {
      DecodeInt(e, out, st, key);
    } else if constexpr (std::is_same_v<T, double>) {
      if (type == element_type::INT64 || type == element_type::UINT64 ||
          type == element_type::DOUBLE) {
        out = e.get_double().value_unsafe();
      } else {
        st.Mismatch(e, key, TypeName<T>());
      }
    } else if constexpr (IsVector<T>::value) {
      if (type != element_type::ARRAY) {
        st.Mismatch(e, key, TypeName<T>());
        return;
      }
      simdjson::dom::array array = e.get_array().value_unsafe();
      out.clear();
      out.reserve(array.size());
      for (simdjson::dom::element item : array) {
        // The element joins the list before it is read, so that a stop keeps what it holds.
        DecodeValue(item, out.emplace_back(), st, key);
        if (st.stopped) return;
      }
    } else if constexpr (IsMap<T>::value) {
      if (type != element_type::OBJECT) {
        st.Mismatch(e, key, TypeName<T>());
        return;
      }
      simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto [name, item] : object) {
        typename T::mapped_type v{};
        DecodeValue(item, v, st, name);
        if (st.stopped) return;
        out.insert_or_assign(std::string(name), std::move(v));
      }
    } else if constexpr (Record<T>) {
      if (type != element_type::OBJECT) {
        st.Mismatch(e, key, TypeName<T>());
        return;
      }
      simdjson::dom::object object = e.get_object().value_unsafe();
      std::size_t next = 0;
      for (auto [name, item] : object) {
        const int index = FindField<T>(name, next);
        if (index < 0) continue;
        next = static_cast<std::size_t>(index) + 1;
        DecodeField(index, item, out, st, std::make_index_sequence<kFieldCount<T>>{});
        if (st.stopped) return;
      }
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
  }
}

template <class T>
struct IsListTarget : std::false_type {};
template <class T, class A>
struct IsListTarget<std::vector<T, A>> : std::true_type {
  using Element = T;
};
template <class T, class A>
struct IsListTarget<std::optional<std::vector<T, A>>> : std::true_type {
  using Element = T;
};

template <class T>
tl::expected<void, Error> DecodeWhole(const Source& src, T& target) {
  auto root = ParseText(src.text, src.padded);
  if (!root) return tl::unexpected(std::move(root.error()));
  DecodeState st;
  DecodeValue(*root, target, st, "");
  Trim();
  if (st.error) return tl::unexpected(std::move(*st.error));
  return {};
}

// A top-level list is parsed one element at a time: the parser's buffers stay the size of one
// element instead of several times the size of the whole answer. Every element is parsed before
// the list is handed over, so that a malformed answer still fills nothing; any doubt goes to the
// parse of the whole text, which also words the error.
template <class T>
tl::expected<void, Error> DecodeList(const Source& src, T& target) {
  std::vector<std::string_view> parts;
  if (SplitArray(src.text, parts) != Split::kOk) return DecodeWhole(src, target);
  const char* const end = src.text.data() + src.text.size();
  auto parse = [&](std::string_view part) {
    const bool padded = src.padded || end - (part.data() + part.size()) >=
                                          static_cast<std::ptrdiff_t>(simdjson::SIMDJSON_PADDING);
    return ParseText(part, padded);
  };
  std::vector<typename IsListTarget<T>::Element> list;
  DecodeState st;
  list.reserve(parts.size());
  std::size_t i = 0;
  for (; i < parts.size() && !st.stopped; ++i) {
    auto element = parse(parts[i]);
    if (!element) return DecodeWhole(src, target);
    DecodeValue(*element, list.emplace_back(), st, "");
  }
  for (; i < parts.size(); ++i) {
    if (!parse(parts[i])) return DecodeWhole(src, target);
  }
  Trim();
  if constexpr (IsOptional<T>::value) {
    target.emplace(std::move(list));
  } else {
    target = std::move(list);
  }
  if (st.error) return tl::unexpected(std::move(*st.error));
  return {};
}

template <class T>
tl::expected<void, Error> DecodeSource(const Source& src, T& target) {
  if constexpr (IsListTarget<T>::value) {
    return DecodeList(src, target);
  } else {
    return DecodeWhole(src, target);
  }
}

}  // namespace platform::json::detail

namespace platform::json {

template <class T>
tl::expected<void, Error> Decode(std::string_view input, T& target) {
  return detail::DecodeSource(detail::Prepare(input, false), target);
}

// The same for a std::string, read in place (no copy) when its capacity leaves the parser's
// padding spare after the text (see ReserveForDecode).
template <class S, class T>
requires std::same_as<S, std::string> tl::expected<void, Error> Decode(const S& input, T& target) {
  const bool padded = input.capacity() - input.size() >= simdjson::SIMDJSON_PADDING;
  return detail::DecodeSource(detail::Prepare(input, padded), target);
}

}  // namespace platform::json
