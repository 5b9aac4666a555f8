// Where the HTTP client lets a request go, and how much of an answer it reads: redirects only to
// the request's own origin, answer bodies up to a limit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/redirect.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;

TEST(RedirectPolicyTest, OnlyTheSameOriginOrAnUpgradeToHttps) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"https://rmm.example/v1/a", "https://rmm.example/v1/b?x=1", true},
           {"https://rmm.example/v1/a", "https://RMM.example:443/b", true},
           {"http://rmm.example:8080/a", "http://rmm.example:8080/b", true},
           {"http://rmm.example/a", "https://rmm.example/b", true},
           {"http://rmm.example:8080/a", "https://rmm.example:8443/b", true},
           {"https://rmm.example/a", "https://other.example/a", false},
           {"https://rmm.example/a", "http://rmm.example/a", false},
           {"https://rmm.example/a", "https://rmm.example:8443/a", false},
           {"http://127.0.0.1:1000/a", "http://127.0.0.1:1001/a", false},
           {"https://rmm.example/a", "https://rmm.example.evil.example/a", false},
           {"https://[::1]:8443/a", "https://[::1]:8443/b", true},
           {"https://[::1]:8443/a", "https://[::2]:8443/b", false},
       }) {
    EXPECT_EQ(!http::RefuseRedirect(c.from, c.to).has_value(), c.allowed)
        << c.from << " -> " << c.to;
  }
}

// Host and port are read as the URL parser splits them: case, a final dot, IPv6 literals and
// the scheme's default port do not make another origin.
TEST(RedirectPolicyTest, OneHostHowEverItIsWritten) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"https://rmm.example/a", "https://rmm.example./b", true},
           {"https://RMM.Example.:443/a", "https://rmm.example/b", true},
           {"http://rmm.example./a", "https://rmm.example:443/b", true},
           {"https://rmm.example./a", "https://rmm.example.evil./b", false},
           {"https://rmm.example/a", "https://rmm.example.:8443/b", false},
           {"https://[::1]/a", "https://[::1]:443/b", true},
           {"https://[::1]:8443/a", "https://[0:0::1]:8443/b", false},  // not normalised: refused
           {"http://[::1]:80/a", "http://[::1]:8080/b", false},
       }) {
    EXPECT_EQ(!http::RefuseRedirect(c.from, c.to).has_value(), c.allowed)
        << c.from << " -> " << c.to;
  }
}

TEST(RedirectPolicyTest, TheRefusalNamesSchemeAndHostOnly) {
  auto refused =
      http::RefuseRedirect("https://rmm.example/v1/a", "https://u:pw@evil.example:8443/p?sid=S");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("https://evil.example:8443"), std::string::npos) << *refused;
  for (const char* hidden : {"/p", "sid", "S", "pw"}) {
    EXPECT_EQ(refused->find(hidden), std::string::npos) << hidden << " in " << *refused;
  }
}

TEST(RedirectPolicyTest, MethodAfterEachRedirect) {
  struct Case {
    long status;
    std::string method, want;
    bool keep_body;
  };
  for (const Case& c : std::vector<Case>{{301, "POST", "GET", false},
                                         {302, "PATCH", "GET", false},
                                         {303, "POST", "GET", false},
                                         {303, "HEAD", "HEAD", false},
                                         {307, "POST", "POST", true},
                                         {308, "PATCH", "PATCH", true}}) {
    const http::NextHop hop = http::HopAfter(c.status, c.method);
    EXPECT_EQ(hop.method, c.want) << c.status << " " << c.method;
    EXPECT_EQ(hop.keep_body, c.keep_body) << c.status << " " << c.method;
  }
}

// A server that answers every request with a redirect to `target`.
void RedirectAll(LoopbackServer& server, const std::string& target, int status) {
  server.Handle("*", ".*", [target, status](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target, status);
  });
}

TEST(RedirectTest, AnotherOriginGetsNothingAndTheRequestFails) {
  LoopbackServer other;
  other.Handle("*", ".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("stolen", "text/plain");
  });
  for (int status : {302, 307}) {
    LoopbackServer origin;
    RedirectAll(origin, other.Url("/collect?from=x"), status);
    auto res = http::Client({10s}).Do({"POST",
                                       origin.Url("/v1/auth/login"),
                                       {{"X-Connect-Token", "SECRET-TOKEN"}},
                                       R"({"password":"SECRET-PW"})"});
    ASSERT_FALSE(res) << status;
    const std::string text = res.error().Text();
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
    EXPECT_NE(text.find(other.BaseURL()), std::string::npos) << text;
    EXPECT_EQ(text.find("/collect"), std::string::npos) << text;
    EXPECT_EQ(origin.RequestCount(), 1u);
  }
  EXPECT_EQ(other.RequestCount(), 0u);
}

TEST(RedirectTest, SameOriginKeepsTheHeadersAnd307TheBody) {
  LoopbackServer server;
  server.Handle("*", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 307);
  });
  server.Handle("*", "/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "text/plain");
  });
  auto res =
      http::Client({10s}).Do({"PATCH", server.Url("/old"), {{"X-Connect-Token", "t"}}, "{}"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "moved");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[1].Header("X-Connect-Token"), "t");
}

TEST(AnswerLimitTest, ALongerAnswerFailsTheReadWithWhatCameUpToTheLimit) {
  LoopbackServer server;
  // The handlers keep their own copy: the server's threads may still send after the test's
  // frame is gone.
  const auto big = std::make_shared<const std::string>(64 * 1024, 'x');
  server.Handle("GET", "/announced", [big](const httplib::Request&, httplib::Response& res) {
    res.set_content(*big, "text/plain");
  });
  server.Handle("GET", "/chunked", [big](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [big](size_t offset, httplib::DataSink& sink) {
      // Never ends on its own: only the client's limit stops it.
      sink.write(big->data(), big->size());
      (void)offset;
      return true;
    });
  });
  http::Client limited({30s, 16 * 1024});
  for (const char* path : {"/announced", "/chunked"}) {
    auto res = limited.Do({"GET", server.Url(path), {}, {}});
    ASSERT_TRUE(res) << path << ": " << res.error().Text();
    ASSERT_TRUE(res->read_error) << path;
    EXPECT_NE(res->read_error->Text().find("limit"), std::string::npos) << res->read_error->Text();
    EXPECT_LE(res->body.size(), 16u * 1024) << path;
  }
  auto whole = http::Client({30s, 64 * 1024}).Do({"GET", server.Url("/announced"), {}, {}});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_FALSE(whole->read_error);
  EXPECT_EQ(whole->body, *big);
}

}  // namespace
