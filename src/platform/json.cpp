/*
 * Writes JSON text and prepares JSON input for decoding. The Writer appends to out_, with first_
 * and after_key_ deciding where commas go, so calls have to follow the nesting of the document: a
 * Key before each member's value, an End for each Begin. Parse goes through Prepare, which repairs
 * bad UTF-8, and ParseText, which runs simdjson; ToValue can turn the resulting element into an
 * owned Value. The parser and the repair buffer belong to the thread and are reused, so an element
 * has to be read before the thread parses again or Trim replaces the parser.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (which is 0x80 or above), or 0 when the byte
// there does not start one. Surrogates, overlong forms and code points above U+10FFFF are
// invalid.
std::size_t Utf8Length(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrowed second bytes do the strict part: after E0 and F0 they shut out overlong forms,
  // after ED the surrogates (ED A0 80 would be U+D800), after F4 code points above U+10FFFF. C0,
  // C1 and F5 to FF match no case.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// Bytes that a JSON string cannot hold as they are, or that are escaped to keep the text safe
// inside HTML.
constexpr bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64, built at compile time: 'A' maps to 0, '/' to 63, and -1 marks a byte
// outside the alphabet, '=' included.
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
  // A guess at the growth; each bad byte becomes three, so the text can outgrow it and the padding
  // is checked again at the end.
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
      // Only one byte is skipped, so a sequence cut short gives one replacement for each of its
      // bytes: E2 82 followed by a letter gives two.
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

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes that go out as they are
  auto flush = [&](std::size_t i) { out.append(text.data() + run, i - run); };
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (NeedsEscape(c)) {
        flush(i);
        AppendEscape(out, c);
        run = i + 1;
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8Length(s, i, n);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush(i);
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = i += 3;
    } else {
      i += len;
    }
  }
  flush(n);
  out += '"';
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::Separate() {
  // Called before each key and value. A value right after its key takes no comma; otherwise the
  // innermost container's flag says whether one is due. In {"a":1,"b":2} the comma comes from the
  // second Key, not from the values. At the top level first_ is empty and nothing is written.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, which has to update the parent's flag and not this object's own.
  first_.push_back(true);
}

void Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void Writer::Key(std::string_view name) {
  Separate();
  AppendQuoted(out_, name);
  out_ += ':';
  // Makes the next Separate skip its comma; a value has to follow.
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}

void Writer::Int(std::int64_t i) {
  Separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out_.append(buf, end);
}

void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

tl::expected<void, Error> Writer::Double(double d) {
  // JSON has no NaN or infinity. Refused before Separate, so nothing has been written and no flag
  // has changed.
  if (!std::isfinite(d)) {
    return tl::unexpected(Error("json: unsupported value: " + std::string(std::isnan(d) ? "NaN"
                                                                          : d > 0       ? "+Inf"
                                                                                        : "-Inf")));
  }
  Separate();
  // Plain decimals for ordinary magnitudes, exponent form for the very large and very small;
  // both the shortest text that reads back as the same number.
  const double magnitude = std::fabs(d);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::size_t len = static_cast<std::size_t>(end - buf);
  // 1e-07 is written 1e-7.
  if (exponent && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    // Drops the zero that to_chars pads a one-digit exponent with: the 7 moves over the 0. 1e-10
    // has a 1 there and stays.
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out_.append(buf, len);
  return {};
}

tl::expected<void, Error> Writer::Time(const DateTime& t) {
  // Formatted first, so that a failure leaves the output untouched.
  auto text = FormatRFC3339(t);
  if (!text) return tl::unexpected(Error("json: " + text.error().Text()));
  Separate();
  out_ += '"';
  out_ += *text;
  out_ += '"';
  return {};
}

tl::expected<void, Error> Writer::Generic(const Value& v) {
  return std::visit(
      [this](const auto& x) -> tl::expected<void, Error> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          Null();
        } else if constexpr (std::is_same_v<X, bool>) {
          Bool(x);
        } else if constexpr (std::is_same_v<X, double>) {
          return Double(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          String(x);
        } else if constexpr (std::is_same_v<X, Array>) {
          BeginArray();
          for (const auto& e : x) {
            // An error stops the walk with the containers still open, so the text written so far
            // is not valid JSON.
            if (auto r = Generic(e); !r) return r;
          }
          EndArray();
        } else {
          BeginObject();
          for (const auto& [key, e] : x) {
            Key(key);
            if (auto r = Generic(e); !r) return r;
          }
          EndObject();
        }
        return {};
      },
      v.variant());
}

void Writer::Base64(const Bytes& bytes) {
  Separate();
  // Four characters for each started group of three bytes, plus the quotes: 4 bytes need 8 + 2.
  out_.reserve(out_.size() + (bytes.size() + 2) / 3 * 4 + 2);
  out_ += '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out_ += kBase64[v >> 18];
    out_ += kBase64[(v >> 12) & 63];
    out_ += kBase64[(v >> 6) & 63];
    out_ += kBase64[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // The missing bytes count as zero. One byte 0x41 gives v = 0x410000, indexes 16 and 16, and so
    // QQ==.
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out_ += kBase64[v >> 18];
    out_ += kBase64[(v >> 12) & 63];
    out_ += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out_ += '=';
  }
  out_ += '"';
}

void Writer::Raw(std::string_view json) {
  // Placed like any other value but neither checked nor escaped, so the text has to be one
  // complete JSON value.
  Separate();
  out_.append(json);
}

// ---------------------------------------------------------------------------------------------
// Decoding helpers

namespace detail {

namespace {
thread_local simdjson::dom::parser parser;
thread_local std::string cleaned;
}  // namespace

void Trim() {
  // Replacing the parser ends the life of its elements, so decoding has to be finished by then.
  if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
  if (cleaned.capacity() > kKeptCapacity) std::string().swap(cleaned);
}

Source Prepare(std::string_view input, bool padded) {
  if (simdjson::validate_utf8(input.data(), input.size())) return {input, padded};
  ReplaceInvalidUtf8(input, cleaned);
  // True whatever the caller said, as ReplaceInvalidUtf8 leaves room for the parser's padding
  // behind the text.
  return {cleaned, true};
}

tl::expected<simdjson::dom::element, Error> ParseText(std::string_view text, bool padded) {
  // The last argument lets simdjson copy the text into a padded buffer first, needed when the
  // caller has no spare bytes after it.
  auto result = parser.parse(text.data(), text.size(), !padded);
  if (result.error()) {
    return tl::unexpected(Error(std::string("json: ") + simdjson::error_message(result.error())));
  }
  return result.value_unsafe();
}

tl::expected<simdjson::dom::element, Error> Parse(std::string_view input, bool padded) {
  const Source src = Prepare(input, padded);
  return ParseText(src.text, src.padded);
}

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
  // An empty array is settled here; the loop below would report it as one empty element.
  if (const char* q = std::find_if_not(p, end, blank); q < end && *q == ']') {
    return rest_blank(q + 1) ? Split::kOk : Split::kMalformed;
  }
  for (;;) {
    // One element: up to the comma or bracket that closes it at depth 0. Whether the element
    // itself is well-formed is the parser's business.
    const char* start = p;
    // Brackets are counted without regard to their kind. In [1,{"a":[2,3]}] the comma between 2
    // and 3 is at depth 2, so the parts are 1 and the whole object.
    int depth = 0;
    for (;; ++p) {
      if (p == end) return Split::kMalformed;
      const char c = *p;
      // Brackets and commas inside a string do not count, and a backslash takes the next character
      // with it, so an escaped quote does not end the string.
      if (c == '"') {
        for (++p;; ++p) {
          if (p >= end) return Split::kMalformed;
          if (*p == '\\') {
            ++p;
          } else if (*p == '"') {
            break;
          }
        }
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
    // A closing brace at depth 0 also ends the element but closes no array, so it is malformed, as
    // is anything but blanks after the bracket.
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
    // After padding only more padding or line breaks may follow.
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
  // A short group needs its full padding: QQ= has 2 + 1 and is refused.
  if (have + padding != 4) return false;
  if (have == 2) {
    // Two sextets hold 12 bits, one byte and 4 spare: QQ== gathers 1040, and 1040 >> 4 is 65.
    // Three hold 18 bits, two bytes and 2 spare.
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, whatever the locale; other bytes have to match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void DecodeState::Mismatch(simdjson::dom::element e, std::string_view key, std::string_view type) {
  // Keeps the first mismatch; later ones are dropped.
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
  error = Error(std::move(msg));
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
        // A repeated name keeps its last value.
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
      // The remaining kinds are numbers and become doubles, so integers beyond 2^53 can lose
      // digits.
      return e.get_double().value_unsafe();
  }
}

}  // namespace detail
}  // namespace platform::json
