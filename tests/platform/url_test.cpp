/*
 * Checks URL parsing and the helpers around it, using tables of inputs and the exact text each
 * must give. A parse yields either the address cut into its parts or an error that must not repeat
 * the address. Some helpers take the parsed parts, to compare hosts, fill in a default port or
 * rebuild a short address. The redacting ones take raw text, so they must also cope with input
 * that does not parse. No state passes from one row to the next.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace url = platform::url;

// The rows below fill these members by position, and all of them are strings, so reordering them
// would compile and silently shift the expectations.
struct ParseCase {
  std::string input;
  std::string scheme, user_info, host, path, raw_query, fragment;
};

TEST(UrlParse, Accepts) {
  const ParseCase cases[] = {
      {"https://example.com/a/b?x=1&y=2#frag", "https", "", "example.com", "/a/b", "x=1&y=2",
       "frag"},
      {"HTTPS://Example.com:8443/services/Soap/u/51.0/00D", "https", "", "Example.com:8443",
       "/services/Soap/u/51.0/00D", "", ""},
      {"https://user:pw@host:1/p", "https", "user:pw", "host:1", "/p", "", ""},
      {"http://[::1]:8080/x", "http", "", "[::1]:8080", "/x", "", ""},
      {"http://host:/", "http", "", "host:", "/", "", ""},
      {"http://h/a%2Fb", "http", "", "h", "/a%2Fb", "", ""},
      {"http://h", "http", "", "h", "", "", ""},
      {"/relative/path?q=1", "", "", "", "/relative/path", "q=1", ""},
      {"mailto:someone@example.com", "mailto", "", "", "someone@example.com", "", ""},
      {"", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::Parse(c.input);
    // A failed ASSERT leaves the whole test, so the dereferences below never touch an error
    // result, but the remaining rows are not run either.
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user_info, c.user_info);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

// The host and its port apart, and the host as addresses are compared.
TEST(UrlParse, HostAndPortApart) {
  // The host keeps its port and brackets, while hostname and port split it. "host:" has an empty
  // port, which counts as no port, so the effective one is again the scheme's, 80 for http.
  struct Case {
    std::string input, host, hostname, port, canonical, effective_port;
  };
  const Case cases[] = {
      {"https://example.com/x", "example.com", "example.com", "", "example.com", "443"},
      {"http://example.com/x", "example.com", "example.com", "", "example.com", "80"},
      {"https://example.com:8443/x", "example.com:8443", "example.com", "8443", "example.com",
       "8443"},
      {"https://example.com:443", "example.com:443", "example.com", "443", "example.com", "443"},
      {"http://host:/", "host:", "host", "", "host", "80"},
      {"https://u:p@host:1/p", "host:1", "host", "1", "host", "1"},
      // Upper case is kept as written, compared in lower case.
      {"HTTPS://Login.Salesforce.COM:443/", "Login.Salesforce.COM:443", "Login.Salesforce.COM",
       "443", "login.salesforce.com", "443"},
      // The final dot of a fully qualified name names the same host.
      {"https://login.salesforce.com./", "login.salesforce.com.", "login.salesforce.com.", "",
       "login.salesforce.com", "443"},
      {"https://Test.Salesforce.com.:8443", "Test.Salesforce.com.:8443", "Test.Salesforce.com.",
       "8443", "test.salesforce.com", "8443"},
      {"https://test.salesforce.com.evil.example", "test.salesforce.com.evil.example",
       "test.salesforce.com.evil.example", "", "test.salesforce.com.evil.example", "443"},
      // IPv6 literals: the brackets are not part of the host name, nor the colons a port.
      {"http://[::1]:8080/x", "[::1]:8080", "::1", "8080", "::1", "8080"},
      {"https://[::1]/x", "[::1]", "::1", "", "::1", "443"},
      {"https://[2001:DB8::A]:9/", "[2001:DB8::A]:9", "2001:DB8::A", "9", "2001:db8::a", "9"},
      {"http://[fe80::1%25eth0]:80/", "[fe80::1%25eth0]:80", "fe80::1%25eth0", "80",
       "fe80::1%25eth0", "80"},
      {"http://127.0.0.1:41000", "127.0.0.1:41000", "127.0.0.1", "41000", "127.0.0.1", "41000"},
      // No host at all.
      {"/relative/path", "", "", "", "", ""},
      {"ftp://files.example/", "files.example", "files.example", "", "files.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::Parse(c.input);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    // The canonical form drops case and a final dot but nothing else, so a longer name that merely
    // begins with another host's name stays different from it.
    EXPECT_EQ(url::CanonicalHost(*u), c.canonical);
    // A scheme other than http and https, or none, gives an empty string when the address names no
    // port, as the ftp row shows.
    EXPECT_EQ(url::EffectivePort(*u), c.effective_port);
  }
}

// A percent sign needs two hex digits after it in path, fragment and host alike, and in the host
// even the well-formed %41 is refused. "1a:b" fails both ways: a scheme cannot start with a digit,
// and a relative path may not hold a colon in its first segment.
TEST(UrlParse, Rejects) {
  const std::string cases[] = {
      "http://h/a\x01",     // control character
      "http://h/a b\x7f",   // DEL
      "https://h/\n",       // line feed
      "http://h/%zz",       // bad escape in the path
      "http://h/%4",        // truncated escape
      "http://h/p#%g1",     // bad escape in the fragment
      "http://h%zz/",       // bad escape in the host
      "http://h%41/",       // an escaped ASCII letter in the host
      ":no-scheme",         // ":" first
      "http://host:80a/",   // port with a letter
      "http://host:port/",  // port of letters
      "http://[::1]:x/",    // bad port after brackets
      "http://[::1/",       // missing "]"
      "http://ho st/",      // blank in the host
      "1a:b",               // no scheme, and a colon in the first path segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto u = url::Parse(c);
    EXPECT_FALSE(u);
    if (!u) {
      // The rows down to the bad fragment escape contain "h/", so finding it in the message would
      // show that the address was copied there.
      EXPECT_EQ(u.error().Text().find("h/"), std::string::npos) << "address in error";
    }
  }
  // A colon after the first segment of a relative path is fine.
  EXPECT_TRUE(url::Parse("./a:b"));
  EXPECT_TRUE(url::Parse("1abc/x:y"));
}

// The port stays as written and the host keeps its case, unlike in the canonical form. The
// separator is kept even with nothing on either side, so an empty address gives "://".
TEST(UrlSchemeAndHost, KeepsPortDropsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://na1.salesforce.com:8443/services/Soap/u/51.0/00D?x=y#f",
       "https://na1.salesforce.com:8443"},
      {"HTTPS://Host/x", "https://Host"},
      {"https://user:secret@h/p", "https://h"},
      {"", "://"},
  };
  for (const auto& [in, want] : cases) {
    auto u = url::Parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(url::SchemeAndHost(*u), want) << in;
  }
}

// Input that does not parse gives a fixed marker, so nothing of it is passed on. An "@" in the
// path does not end the user info.
TEST(UrlRedact, LeavesOutPathQueryAndCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://outlook.office.com/webhook/abc@def/IncomingWebhook/123/456?sig=x",
       "https://outlook.office.com"},
      {"https://user:pw@hooks.example:8443/secret", "https://hooks.example:8443"},
      {"http://h/%zz", "<invalid URL>"},
      {"https://h/\x01", "<invalid URL>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::Redact(in), want) << in;
}

// The password runs from the first colon of the user info to its "@", so a:b:c@ becomes a:xxxxx@.
// An "@" after the path has begun belongs to the path, and text without a password comes back
// unchanged.
TEST(UrlRedactPassword, MasksOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@h/p?q", "https://user:xxxxx@h/p?q"},
      {"https://user@h/p", "https://user@h/p"},
      {"https://h/p@x:y", "https://h/p@x:y"},
      {"https://a:b:c@h", "https://a:xxxxx@h"},
      {"no address", "no address"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::RedactPassword(in), want) << in;
}

// One input with the form each of the three escapers must give it.
struct EscapeCase {
  std::string input, segment, strict, query;
};

// Letters, digits and -_.~ pass through all three; $&+:=@ pass only in the plain segment form, and
// a space becomes "+" only in the query form. Other bytes are escaped one by one, so the two UTF-8
// bytes of é give %C3%A9. The row with a zero byte states its length, 3, because a plain literal
// would end at that byte.
TEST(UrlEscape, Table) {
  const EscapeCase cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"001Xx000003DHPh", "001Xx000003DHPh", "001Xx000003DHPh", "001Xx000003DHPh"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"a b%", "a%20b%25", "a%20b%25", "a+b%25"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40", "%24%26%2B%3A%3D%40"},
      {",;", "%2C%3B", "%2C%3B", "%2C%3B"},
      {"='&+", "=%27&+", "%3D%27%26%2B", "%3D%27%26%2B"},
      {"é", "%C3%A9", "%C3%A9", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF", "%00%7F%FF"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(url::EscapePathSegment(c.input), c.segment);
    EXPECT_EQ(url::EscapeSegmentStrict(c.input), c.strict);
    EXPECT_EQ(url::EscapeQueryValue(c.input), c.query);
  }
}

}  // namespace
