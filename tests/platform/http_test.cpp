#include "platform/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_pool.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::RawServer;

std::set<std::string> HeaderNames(const testsupport::RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.insert(lower);
  }
  return names;
}

std::optional<std::string> ResponseHeader(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
  }
  return std::nullopt;
}

// A loopback port on which nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class HttpTest : public testsupport::LoopbackTest {
 protected:
  void SetUp() override {
    server_.Handle("*", ".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hello", "text/plain");
    });
  }
  http::ConnectionPool pool_;
  http::Client client_{{}, &pool_};
};

TEST_F(HttpTest, PostSendsItsHeadersBodyAndLengthOnly) {
  http::Request req{
      "POST", server_.Url("/api/auth/login"), {{"X-Connect-Token", "t0"}}, "{\"a\":1}"};
  auto res = client_.Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_FALSE(res->read_error);
  EXPECT_EQ(ResponseHeader(*res, "X-Answer"), "42");

  auto got = server_.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/auth/login");
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(HeaderNames(got), (std::set<std::string>{"host", "user-agent", "accept-encoding",
                                                     "content-length", "x-connect-token"}));
  EXPECT_EQ(got.Header("Content-Length"), "7");
  EXPECT_EQ(got.Header("X-Connect-Token"), "t0");
  EXPECT_EQ(got.Header("User-Agent").rfind("brindlesync/", 0), 0u);
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpTest, GetAndBodylessMethodsSendNoBodyNorLength) {
  for (std::string method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto res = client_.Do({method, server_.Url("/x?org_id=a%2Fb"), {{"X-Custom", "v"}}, {}});
    ASSERT_TRUE(res) << res.error().Text();
    auto got = server_.LastRequest();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.target, "/x?org_id=a%2Fb");
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(HeaderNames(got),
              (std::set<std::string>{"host", "user-agent", "accept-encoding", "x-custom"}));
  }
}

TEST_F(HttpTest, BodylessPostDeclaresZeroLength) {
  auto res = client_.Do({"POST", server_.Url("/x"), {}, {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(server_.LastRequest().Header("Content-Length"), "0");
}

TEST_F(HttpTest, LargeBodyGoesWithoutExpectContinue) {
  std::string body(3 * 1024 * 1024, 'x');
  auto res = client_.Do({"PATCH", server_.Url("/big"), {}, body});
  ASSERT_TRUE(res) << res.error().Text();
  auto got = server_.LastRequest();
  EXPECT_EQ(got.method, "PATCH");
  EXPECT_EQ(got.body.size(), body.size());
  EXPECT_FALSE(got.HasHeader("Expect"));
  EXPECT_FALSE(got.HasHeader("Content-Type"));
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
}

TEST_F(HttpTest, CallerHeadersReplaceNothingButTheirOwn) {
  auto res = client_.Do({"POST",
                         server_.Url("/x"),
                         {{"Content-Type", "application/json"}, {"Accept", "text/xml"}},
                         "{}"});
  ASSERT_TRUE(res) << res.error().Text();
  auto got = server_.LastRequest();
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Accept"), "text/xml");
}

TEST_F(HttpTest, ErrorStatusIsAnAnswerNotAFailure) {
  server_.Handle("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  auto res = client_.Do({"GET", server_.Url("/missing"), {}, {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "nope");
}

TEST_F(HttpTest, CompressedAnswersAreDecompressed) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  // Handlers keep copies: the server's threads read them, and only the server's shutdown (not
  // the answer's arrival over the socket) orders those reads before this frame goes away.
  server_.Handle("GET", "/text", [text](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/plain");
  });
  auto res = client_.Do({"GET", server_.Url("/text"), {}, {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(ResponseHeader(*res, "Content-Encoding").has_value());
  EXPECT_EQ(res->body, text);
}

// The JSON reader parses a body in place when the padding it reads past the end is spare
// capacity; the body must arrive whole with it, whatever way its length was told.
TEST_F(HttpTest, BodiesKeepSpareRoomForTheJsonReader) {
  std::string json = "[";
  for (int i = 0; i < 20000; ++i) json += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
  json += "]";
  server_.Handle("GET", "/length", [json](const httplib::Request&, httplib::Response& res) {
    res.set_content(json, "application/json; charset=utf-8");  // left uncompressed
  });
  server_.Handle("GET", "/compressed", [json](const httplib::Request&, httplib::Response& res) {
    res.set_content(json, "application/json");
  });
  server_.Handle("GET", "/chunked", [json](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/x-ndjson", [json](size_t, httplib::DataSink& sink) {
          for (size_t at = 0; at < json.size(); at += 1000) {
            sink.write(json.data() + at, std::min<size_t>(1000, json.size() - at));
          }
          sink.done();
          return true;
        });
  });
  for (const char* path : {"/length", "/compressed", "/chunked"}) {
    SCOPED_TRACE(path);
    auto res = client_.Do({"GET", server_.Url(path), {}, {}});
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->body, json);
    EXPECT_GE(res->body.capacity() - res->body.size(), 64u);
    // An announced length is reserved once: room for the padding, not a doubled buffer.
    if (std::string_view(path) == "/length") {
      EXPECT_LE(res->body.capacity(), json.size() + json.size() / 2);
    }
  }
}

TEST_F(HttpTest, TimeOutBeforeTheAnswerIsATransportError) {
  server_.Handle("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    server_.Hold(10s);  // the client must give up long before
    res.set_content("late", "text/plain");
  });
  http::Client client({200ms});
  auto res = client.Do({"GET", server_.Url("/slow"), {}, {}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text().rfind("Get \"" + server_.Url("/slow") + "\": ", 0), 0u)
      << res.error().Text();
}

TEST_F(HttpTest, TimeOutWhileReadingTheBodyKeepsWhatCame) {
  server_.Handle("GET", "/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
      } else {
        server_.Hold(10s);
        sink.done();
      }
      return true;
    });
  });
  http::Client client({300ms});
  auto res = client.Do({"GET", server_.Url("/stalls"), {{"Accept-Encoding", "identity"}}, {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->read_error);
  EXPECT_EQ(res->body, "first");
}

TEST_F(HttpTest, SequentialCallsShareOneConnectionAcrossThreads) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Do({"GET", server_.Url("/a"), {}, {}}));
  for (int t = 0; t < 2; ++t) {
    std::thread([&] {
      http::Client other({5s}, &pool_);
      EXPECT_TRUE(other.Do({"POST", server_.Url("/b"), {}, "x"}));
    }).join();
  }
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
}

TEST_F(HttpTest, ConcurrentCallsAllSucceed) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(client_.Do({"GET", server_.Url("/c"), {}, {}}));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_.RequestCount(), 20u);
}

TEST_F(HttpTest, FollowsRedirects) {
  server_.Handle("*", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  server_.Handle("GET", "/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved here", "text/plain");
  });
  auto res = client_.Do({"POST", server_.Url("/old"), {}, "data"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "moved here");
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // A 302 after a POST goes on as a GET without the body.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/new");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpTest, RedirectLoopsAndOtherSchemesFail) {
  server_.Handle("GET", "/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  server_.Handle("GET", "/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  EXPECT_FALSE(client_.Do({"GET", server_.Url("/loop"), {}, {}}));
  EXPECT_LE(server_.RequestCount(), 11u);
  EXPECT_FALSE(client_.Do({"GET", server_.Url("/ftp"), {}, {}}));
}

// At its widest a run has SYNC_CONCURRENCY + 1 (at most 65) requests in flight to each of the
// three services: every handle they used stays for the next round instead of being made again.
TEST(HandlePoolTest, KeepsAsManyIdleHandlesAsRequestsCanBeInFlight) {
  namespace http = platform::http;
  constexpr size_t kInFlight = 3 * (64 + 1);
  http::ConnectionPool pool;
  auto lease = [&pool](size_t n) {
    std::vector<std::unique_ptr<http::Lease>> leases;
    for (size_t i = 0; i < n; ++i) leases.push_back(std::make_unique<http::Lease>(&pool));
    return leases;
  };
  std::set<CURL*> used;
  for (const auto& held : lease(kInFlight)) used.insert(held->get());
  EXPECT_EQ(used.size(), kInFlight);
  EXPECT_EQ(pool.Idle(), kInFlight);
  {
    const auto again = lease(kInFlight);
    for (const auto& held : again) EXPECT_EQ(used.count(held->get()), 1u) << "a new handle";
    EXPECT_EQ(pool.Idle(), 0u);
  }
  // One more than that is not kept.
  lease(kInFlight + 1);
  EXPECT_EQ(pool.Idle(), kInFlight);
}

// Without a pool, a client's request opens a connection of its own: nothing is kept for the next.
TEST_F(HttpTest, AClientWithoutAPoolKeepsNoConnection) {
  http::Client alone({5s});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(alone.Do({"GET", server_.Url("/a"), {}, {}}));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
}

TEST(HttpRaw, BodyCutShortGivesTheAnswerWithAReadError) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Part: yes\r\n\r\npartial");
  auto res = http::Client({10s}).Do({"GET", raw.Url("/p"), {}, {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "partial");
  EXPECT_TRUE(res->read_error);
  EXPECT_EQ(ResponseHeader(*res, "X-Part"), "yes");
}

TEST(HttpRaw, RequestBytesOnTheWire) {
  RawServer raw("HTTP/1.1 204 No Content\r\n\r\n");
  auto res = http::Client({10s}).Do({"POST", raw.Url("/w"), {{"X-Connect-Token", "t"}}, "{}"});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 204);
  ASSERT_EQ(raw.Requests().size(), 1u);
  std::string wire = raw.Requests()[0];
  EXPECT_EQ(wire.rfind("POST /w HTTP/1.1\r\n", 0), 0u) << wire;
  EXPECT_NE(wire.find("\r\nX-Connect-Token: t\r\n"), std::string::npos) << wire;
  EXPECT_NE(wire.find("\r\nContent-Length: 2\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Content-Type"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Accept:"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("Expect"), std::string::npos) << wire;
  EXPECT_EQ(wire.substr(wire.size() - 6), "\r\n\r\n{}") << wire;
}

TEST(HttpRaw, EmptyHeaderValueIsSent) {
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto res = http::Client({10s}).Do({"GET", raw.Url("/e"), {{"X-Connect-Token", ""}}, {}});
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(raw.Requests().size(), 1u);
  EXPECT_NE(raw.Requests()[0].find("\r\nX-Connect-Token:"), std::string::npos) << raw.Requests()[0];
}

TEST(HttpRaw, NoStatusLineIsATransportError) {
  RawServer raw("");
  auto res = http::Client({10s}).Do({"GET", raw.Url("/p"), {}, {}});
  EXPECT_FALSE(res);
}

TEST(HttpErrors, TransportFailuresBeforeAnyAnswer) {
  std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  struct Case {
    http::Request request;
    std::string prefix;
  };
  const Case cases[] = {
      {{"POST", closed, {}, "{}"}, "Post \"" + closed + "\": "},
      {{"get", "http://127.0.0.1:1/%zz", {}, {}}, "Get \"http://127.0.0.1:1/%zz\": "},
      {{"GET", "ftp://127.0.0.1/x", {}, {}}, "Get \"ftp://127.0.0.1/x\": "},
      {{"GET", "Failed to parse URL input/services/data", {}, {}}, "Get \"Failed"},
      {{"GET", closed, {{"X-Bad", "a\r\nInjected: 1"}}, {}}, "Get \"" + closed + "\": "},
      {{"GET", closed, {{"Bad Name", "v"}}, {}}, "Get \"" + closed + "\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url);
    auto res = http::Client({5s}).Do(c.request);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text().rfind(c.prefix, 0), 0u) << res.error().Text();
    EXPECT_EQ(res.error().kind(), platform::ErrorKind::Transport);
    // Refused before it was sent, or no connection.
    EXPECT_THAT(res.error().Reason(), testing::AnyOf("transport:request", "transport:connect"));
  }
}

TEST(HttpErrors, TextHidesThePassword) {
  EXPECT_EQ(http::FailureText("PATCH", "https://user:secret@h.example/p?q=1", "boom"),
            "Patch \"https://user:xxxxx@h.example/p?q=1\": boom");
}

// Sets an environment variable for one scope, restoring the previous state after.
using testsupport::ScopedEnv;

TEST(HttpTls, TrustComesFromSslCertFile) {
  LoopbackServer server({.tls = true});
  server.Handle("GET", "/secure", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  ScopedEnv no_dir("SSL_CERT_DIR", nullptr);
  {
    ScopedEnv no_file("SSL_CERT_FILE", nullptr);
    auto refused = http::Client({10s}).Do({"GET", server.Url("/secure"), {}, {}});
    EXPECT_FALSE(refused) << "a self-signed certificate passed the system store";
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  ScopedEnv file("SSL_CERT_FILE", server.CertFile().c_str());
  auto res = http::Client({10s}).Do({"GET", server.Url("/secure"), {}, {}});
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "secret");
}

}  // namespace
