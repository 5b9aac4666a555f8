#pragma once

// URL parsing and escaping.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.hpp"

namespace platform::url {

struct URL {
  std::string scheme;     // lower case
  std::string user_info;  // "user:password", without the "@"
  std::string host;       // host with its ":port" when the address gives one, as written
  std::string hostname;   // the host alone: no ":port", no brackets around an IPv6 literal
  std::string port;       // the digits after the host's ":"; empty when the address gives none
  std::string path;       // as written (still escaped)
  std::string raw_query;  // after "?", without it
  std::string fragment;   // after "#", without it
};

// Parses an absolute or relative URL. Fails on control characters, malformed percent escapes,
// a missing scheme before ":" or a malformed port. The error's text never holds the address.
tl::expected<URL, Error> Parse(std::string_view text);

// scheme + "://" + host (with port). An empty URL gives "://".
std::string SchemeAndHost(const URL& u);

// The host name as two addresses are compared: lower case, without the final "." of a fully
// qualified name ("Login.Salesforce.COM." and "login.salesforce.com" are one host).
std::string CanonicalHost(const URL& u);

// The port a request to the address goes to: the one it gives, else the scheme's default
// ("443" for https, "80" for http, "" for another scheme).
std::string EffectivePort(const URL& u);

// The address reduced to scheme, host and port, for messages: path, query and user
// information (which may carry a credential) are left out. An unparsable address gives
// "<invalid URL>".
std::string Redact(std::string_view address);

// The address with the password of its user information, if any, written "xxxxx"; everything
// else is kept as it stands. For error texts that show the whole address.
std::string RedactPassword(std::string_view address);

// One path segment: nothing in it can add a segment, a query or a fragment. Keeps letters,
// digits, "-_.~" and "$&+:=@"; every other byte becomes %XX (upper case), "," and ";" too,
// since some servers read them as path parameters inside a segment.
std::string EscapePathSegment(std::string_view s);

// A strict path segment: only letters, digits and "-_.~" stay; every other byte becomes %XX.
std::string EscapeSegmentStrict(std::string_view s);

// A path segment with its %XX escapes decoded; a "%" not followed by two hex digits stays.
std::string UnescapeSegment(std::string_view s);

// One query value: letters, digits and "-_.~" stay, a space becomes "+", every other byte %XX.
std::string EscapeQueryValue(std::string_view s);

}  // namespace platform::url
