/*
 * Builds JSON text piece by piece. The Writer's methods append to out_; Separate runs before each
 * key and value and decides on a comma from after_key_ and from first_, which has one flag for
 * each open container. Strings go through AppendQuoted, which escapes them and replaces bytes that
 * are not UTF-8, and Generic walks a whole Value through the other methods. The nesting is not
 * checked, so calls have to come in document order, with an End for each Begin.
 */
#include "platform/json/json.hpp"

#include "platform/strings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::json {

namespace detail {

// Length of the valid UTF-8 sequence at s[i] (which is 0x80 or above), or 0 when the byte
// there does not start one. Surrogates, overlong forms and code points above U+10FFFF are
// invalid.
std::size_t Utf8Length(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  // Tests that byte k of the sequence exists and lies in range, so a sequence cut off by the end
  // of the text counts as invalid.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // After E0 and F0 a low second byte would make an overlong form, after ED a high one a
  // surrogate, after F4 a high one a code point above U+10FFFF.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace detail

namespace {

using detail::Utf8Length;

constexpr char kHex[] = "0123456789abcdef";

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

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes that go out as they are
  // Unchanged bytes gather in a run and are copied in one go when something has to be replaced or
  // the text ends.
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
      // One escape for each bad byte, so no invalid UTF-8 reaches the output.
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
  // A key's value follows its colon directly. A key or array element gets a comma unless it is the
  // first in its container: [1,2] writes none before 1, clears the flag and then writes one before
  // 2.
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
  // Starts this object's own flag, after Separate has dealt with the parent's.
  first_.push_back(true);
}

void Writer::EndObject() {
  out_ += '}';
  // Back to the parent, whose flag was cleared by the time this object began, so the next sibling
  // gets a comma.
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
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}

void Writer::Int(std::int64_t i) {
  Separate();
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
  // Refused before anything is written, as JSON has no NaN or infinity.
  if (!std::isfinite(d)) {
    return tl::unexpected(Error("json: unsupported value: " + std::string(std::isnan(d) ? "NaN"
                                                                          : d > 0       ? "+Inf"
                                                                                        : "-Inf")));
  }
  Separate();
  // Plain decimals for ordinary magnitudes, exponent form for the very large and very small;
  // both the shortest text that reads back as the same number.
  const double magnitude = std::fabs(d);
  // Zero is kept out of the exponent form although it is below 1e-6; 1e21 is the first large value
  // to use it.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::size_t len = static_cast<std::size_t>(end - buf);
  // 1e-07 is written 1e-7.
  if (exponent && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out_.append(buf, len);
  return {};
}

tl::expected<void, Error> Writer::Time(const DateTime& t) {
  auto text = FormatRFC3339(t);
  // Returns before Separate, so a failed time leaves no stray comma.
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
            if (auto r = Generic(e); !r) return r;
          }
          EndArray();
        } else {
          BeginObject();
          for (const auto& [key, e] : x) {
            Key(key);
            // The key is already out when its value fails, so after an error the text is
            // incomplete.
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
  out_ += '"';
  // The bytes are only viewed as characters here; base64 letters need no escaping, so the text
  // goes straight between the quotes.
  out_ +=
      platform::Base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  out_ += '"';
}

}  // namespace platform::json
