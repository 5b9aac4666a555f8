#include "platform/json/json_decode.hpp"

#include <algorithm>
#include <cstring>

#include "platform/padding.hpp"

namespace platform::json {
namespace {

using detail::Utf8Length;

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
  return t;
}();

// Input bytes with each invalid UTF-8 byte replaced by U+FFFD, with the parser's padding.
void ReplaceInvalidUtf8(std::string_view in, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  out.clear();
  out.reserve(n + n / 8 + simdjson::SIMDJSON_PADDING);
  std::size_t run = 0;  // start of the bytes not copied yet
  for (std::size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
    } else if (std::size_t len = Utf8Length(s, i, n); len != 0) {
      i += len;
    } else {
      out.append(in.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      run = ++i;
    }
  }
  out.append(in.data() + run, n - run);
  if (out.capacity() - out.size() < simdjson::SIMDJSON_PADDING) {
    out.reserve(out.size() + simdjson::SIMDJSON_PADDING);
  }
}

std::string KindText(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
    default:
      return "number " + simdjson::to_string(e);
  }
}

// Parsers keep their buffers between calls; a buffer grown by one very large answer is given
// back rather than kept for the life of the thread.
constexpr std::size_t kKeptCapacity = 8 << 20;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoding helpers

namespace detail {

namespace {
thread_local simdjson::dom::parser parser;
thread_local std::string cleaned;
}  // namespace

void Trim() {
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  if (cleaned.capacity() > kKeptCapacity) std::string().swap(cleaned);
}

Source Prepare(std::string_view input, bool padded) {
  if (simdjson::validate_utf8(input.data(), input.size())) return {input, padded};
  ReplaceInvalidUtf8(input, cleaned);
  return {cleaned, true};
}

tl::expected<simdjson::dom::element, Error> ParseText(std::string_view text, bool padded) {
  auto result = parser.parse(text.data(), text.size(), !padded);
  if (result.error()) {
    return tl::unexpected(
        Error::Decode(std::string("json: ") + simdjson::error_message(result.error())));
  }
  return result.value_unsafe();
}

namespace {

// The closing quote of a string whose text starts at p, or nullptr. A quote preceded by an odd
// number of backslashes is escaped. memchr goes over the text of the string, most of an answer,
// many bytes at a time.
const char* StringEnd(const char* p, const char* end) {
  for (const char* from = p;;) {
    const auto* quote = static_cast<const char*>(std::memchr(from, '"', end - from));
    if (quote == nullptr) return nullptr;
    const char* b = quote;
    while (b > p && b[-1] == '\\') --b;
    if ((quote - b) % 2 == 0) return quote;
    from = quote + 1;
  }
}

}  // namespace

Split SplitArray(std::string_view text, std::vector<std::string_view>& parts) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto rest_blank = [&](const char* q) {
    while (q < end && blank(*q)) ++q;
    return q == end;
  };
  while (p < end && blank(*p)) ++p;
  if (p == end || *p != '[') return Split::kNotArray;
  ++p;
  parts.clear();
  if (const char* q = std::find_if_not(p, end, blank); q < end && *q == ']') {
    return rest_blank(q + 1) ? Split::kOk : Split::kMalformed;
  }
  for (;;) {
    // One element: up to the comma or bracket that closes it at depth 0. Whether the element
    // itself is well-formed is the parser's business.
    const char* start = p;
    int depth = 0;
    for (;; ++p) {
      if (p == end) return Split::kMalformed;
      const char c = *p;
      if (c == '"') {
        p = StringEnd(p + 1, end);
        if (p == nullptr) return Split::kMalformed;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    parts.emplace_back(start, static_cast<std::size_t>(p - start));
    if (*p == ',') {
      ++p;
      continue;
    }
    return *p == ']' && rest_blank(p + 1) ? Split::kOk : Split::kMalformed;
  }
}

bool DecodeBase64(std::string_view text, Bytes& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // sextets gathered in acc
  int padding = 0;  // "=" seen
  for (const char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      // Padding only completes a group of two or three sextets.
      if (have + padding < 2) return false;
      if (++padding + have > 4) return false;
      continue;
    }
    const signed char v = kBase64Values[static_cast<unsigned char>(ch)];
    if (v < 0 || padding > 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return padding == 0;
  if (have + padding != 4) return false;
  if (have == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return true;
}

void DecodeState::Mismatch(simdjson::dom::element e, std::string_view key, std::string_view type) {
  if (error) return;
  std::string msg = "json: cannot unmarshal " + KindText(e) + " into ";
  if (key.empty()) {
    msg += "value";
  } else {
    msg += "field \"";
    msg.append(key);
    msg += '"';
  }
  msg += " of type ";
  msg.append(type);
  error = Error::Decode(std::move(msg));
}

Value ToValue(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array a = e.get_array().value_unsafe();
      Array out;
      out.reserve(a.size());
      for (simdjson::dom::element item : a) out.push_back(ToValue(item));
      return out;
    }
    case element_type::OBJECT: {
      Object out;
      simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto [name, item] : object) {
        out.insert_or_assign(std::string(name), ToValue(item));
      }
      return out;
    }
    case element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case element_type::BOOL:
      return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      return nullptr;
    default:
      return e.get_double().value_unsafe();
  }
}

}  // namespace detail
}  // namespace platform::json
