/*
 * Parses an address by cutting parts off the text: the fragment first, then the scheme, the query
 * and the authority, with what is left as the path. Each step works on the remainder of the one
 * before, so their order matters, and the first fault found ends the parse with an error. The
 * parts keep their escapes as written. The other functions compare or show hosts, or escape and
 * decode single segments and query values.
 */
#include "platform/url.hpp"
#include "platform/strings.hpp"

#include <cctype>
#include <string>

namespace platform::url {

namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a hexadecimal digit; CheckHost makes sure of that by running CheckEscapes first.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

tl::unexpected<Error> Fail(std::string text) { return tl::unexpected(Error(std::move(text))); }

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Every "%" must start a two-digit hexadecimal escape.
tl::expected<void, Error> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the "%", so "%4" at the end of the text fails as "%zz" does.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Fail("invalid URL escape " + Quoted(s.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes from 0x80 up pass, so a UTF-8 host name may stand unescaped. "%" passes too, because
// CheckHost judges the escapes separately.
bool ValidHostByte(unsigned char c) {
  if (c >= 0x80 || IsUnreserved(c)) return true;
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

tl::expected<void, Error> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The colons inside the brackets belong to the IPv6 address, so only what follows the last "]"
    // can be a port.
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail("invalid port " + Quoted(port) + " after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The slice keeps its ":", which ValidOptionalPort expects in front of the digits.
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Fail("invalid port " + Quoted(port) + " after host");
  }
  // Must come before the loop, which reads the character after a "%" without a bounds check of its
  // own.
  if (auto ok = CheckEscapes(host); !ok) return ok;
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (!ValidHostByte(c)) {
      return Fail("invalid character " + Quoted(host.substr(i, 1)) + " in host name");
    }
    // An escape may only stand for a byte of a multi-byte character, or for "%" itself
    // (the zone separator of an IPv6 address).
    if (c == '%' && HexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") {
      // "%41" is refused because its first digit is below 8, while "%C3" and "%25" pass.
      return Fail("invalid URL escape " + Quoted(host.substr(i, 3)));
    }
  }
  return {};
}

// Fills hostname and port from a host that CheckHost accepted: "[::1]:8080" gives "::1" and
// "8080", "Example.com:" gives "Example.com" and "".
void SplitHost(URL& u) {
  std::string_view host = u.host;
  std::string_view after;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    u.hostname = std::string(host.substr(1, close - 1));
    after = host.substr(close + 1);
  } else {
    const size_t colon = host.rfind(':');
    // Without a colon, npos as the length takes the whole host.
    u.hostname = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) after = host.substr(colon);
  }
  if (!after.empty()) u.port = std::string(after.substr(1));
}

bool ValidUserInfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    if (!IsAlnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The scheme, when the text starts with one: letters first, then letters, digits, "+", "-"
// or "."; ended by ":". Any other character first means there is no scheme.
tl::expected<size_t, Error> SchemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return i;
    }
    return 0;
  }
  return 0;
}

tl::expected<URL, Error> ParseWhole(std::string_view text) {
  if (HasControlByte(text)) return Fail("invalid control character in URL");
  URL u;
  std::string_view rest = text;
  // The fragment goes first, because a "?", "/" or ":" inside it must not be read as a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    if (auto ok = CheckEscapes(u.fragment); !ok) return tl::unexpected(ok.error());
    rest = rest.substr(0, hash);
  }
  auto scheme_len = SchemeLength(rest);
  if (!scheme_len) return tl::unexpected(scheme_len.error());
  if (*scheme_len > 0) {
    u.scheme = ToLower(rest.substr(0, *scheme_len));
    rest = rest.substr(*scheme_len + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest[0] != '/') {
    if (!u.scheme.empty()) {
      // An opaque address such as "mailto:someone": no host, the rest stands as the path.
      u.path = std::string(rest);
      return u;
    }
    // A relative path whose first segment holds ":" would read as a scheme.
    size_t slash = rest.find('/');
    // "1a:b/c" ends here: it has no scheme, since it starts with a digit, yet its first segment
    // holds a colon.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last "@" ends the user information, so "u:p@q@h" gives "u:p@q" and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user_info = authority.substr(0, at);
      if (!ValidUserInfo(user_info)) return Fail("invalid userinfo");
      if (auto ok = CheckEscapes(user_info); !ok) return tl::unexpected(ok.error());
      u.user_info = std::string(user_info);
      host = authority.substr(at + 1);
    }
    if (auto ok = CheckHost(host); !ok) return tl::unexpected(ok.error());
    u.host = std::string(host);
    // Relies on the check above: a host that starts with "[" is known to have its "]".
    SplitHost(u);
  }
  if (auto ok = CheckEscapes(rest); !ok) return tl::unexpected(ok.error());
  u.path = std::string(rest);
  return u;
}

// Works byte by byte, so a multi-byte character becomes one escape for each byte that keep
// refuses.
std::string Escape(std::string_view s, bool (*keep)(unsigned char), bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F and becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

bool KeepInSegment(unsigned char c) {
  // "/" and "?" would start a segment or a query; ";" and "," carry meaning inside a segment
  // for some servers (path parameters), so they are escaped too.
  static constexpr std::string_view kReserved = "$&+:=@";
  return IsUnreserved(c) || kReserved.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The error texts leave the address out: it may carry a credential (a webhook's path, a
// password), and callers that show it redact it first.
tl::expected<URL, Error> Parse(std::string_view text) { return ParseWhole(text); }

std::string SchemeAndHost(const URL& u) { return u.scheme + "://" + u.host; }

std::string CanonicalHost(const URL& u) {
  std::string host = ToLower(u.hostname);
  // Drops a single dot, so "a.b.." becomes "a.b.".
  if (host.ends_with('.')) host.pop_back();
  return host;
}

std::string EffectivePort(const URL& u) {
  if (!u.port.empty()) return u.port;
  // Comparing with lower-case names is enough, as parsing has already lowered the scheme.
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  return "";
}

std::string Redact(std::string_view address) {
  auto u = Parse(address);
  if (!u) return "<invalid URL>";
  return SchemeAndHost(*u);
}

std::string RedactPassword(std::string_view address) {
  // Searches the raw text instead of parsing it, so an address that Parse refuses can still be
  // handled and the rest stays byte for byte.
  size_t start = address.find("://");
  if (start == std::string_view::npos) return std::string(address);
  start += 3;
  // Ending the authority here keeps an "@" in the path or query from counting as the end of the
  // user information.
  size_t end = address.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = address.size();
  std::string_view authority = address.substr(start, end - start);
  // Taking the last "@" covers a password that itself contains one.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start + colon + 1));
  out += "xxxxx";
  out += address.substr(start + at);
  return out;
}

std::string EscapePathSegment(std::string_view s) { return Escape(s, KeepInSegment, false); }

std::string EscapeSegmentStrict(std::string_view s) { return Escape(s, IsUnreserved, false); }

std::string EscapeQueryValue(std::string_view s) { return Escape(s, IsUnreserved, true); }

std::string UnescapeSegment(std::string_view s) {
  // Gives -1 for any other character, because this input has not been through CheckEscapes.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes in one pass and does not look at its own output again: "%252F" gives "%2F", not "/".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace platform::url
