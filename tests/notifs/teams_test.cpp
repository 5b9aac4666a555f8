/*
 * Posts classic Teams messages through the real curl transport to a webhook on the loopback
 * interface, and checks the bytes sent, the result returned and the lines logged. The fixture's
 * logger writes to a string and records the exit status instead of ending the process, so a fatal
 * failure can be examined within the test. Further tests cover a refused connection and malformed
 * addresses, where the log must not repeat the webhook's path or query. The last test lets the
 * default logger really end a child process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "notifs/main.hpp"
#include "notifs/teams.hpp"

namespace {

using namespace std::chrono;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The path and query of a webhook address are its credential: none of these may be printed.
constexpr const char* kSecretPath = "/webhookb2/secret-0123/IncomingWebhook/token-4567";
constexpr const char* kSecretQuery = "?sig=signature-89";
// Fragments of the path and query above. The 404 answer below, "webhook not found", may appear in
// the log because it does not contain "webhookb2".
const char* const kSecretWords[] = {"webhookb2", "secret", "token", "signature"};

struct Received {
  std::string method, target, content_type, body;
};

// A Teams webhook on the loopback interface that answers every POST with a set status and body.
class Webhook {
 public:
  // The port is bound before the thread starts, so port() and URL() are valid once the constructor
  // returns, and a client that connects before the accept loop runs waits in the socket's queue.
  Webhook(int status, std::string body) : status_(status), body_(std::move(body)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The handler runs on a server thread while the test reads the list through received(), so
        // both take the mutex. The inner block releases it before the answer is filled in.
        std::lock_guard lock(mu_);
        received_.push_back(
            {req.method, req.target, req.get_header_value("Content-Type"), req.body});
      }
      res.status = status_;
      res.set_content(body_, "text/plain; charset=utf-8");
    });
    // One request per connection: the client's pooled connection must not hold a worker, which
    // would make stop() wait for the keep-alive read to time out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Webhook() {
    // stop() only acts once the loop runs; the socket already listens, so this wait is short.
    auto deadline = steady_clock::now() + seconds(30);
    while (!server_.is_running() && steady_clock::now() < deadline) std::this_thread::yield();
    server_.stop();
    // The thread uses this object's members, so it must end before they are destroyed; destroying
    // a thread that is still joinable would also terminate the process.
    thread_.join();
  }
  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return Base() + kSecretPath + kSecretQuery; }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // running.
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int status_;
  std::string body_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> received_;
};

class FixedClock final : public platform::Clock {
 public:
  // 2024-03-05 07:04:09 UTC
  system_clock::time_point Now() const override {
    return system_clock::time_point(seconds(1709622249));
  }
  steady_clock::time_point Monotonic() const override { return {}; }
};

class TeamsPost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the zone so that the expected dates hold on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static long Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }
  void ExpectNoSecret(const std::string& text) {
    for (const char* word : kSecretWords) EXPECT_THAT(text, Not(HasSubstr(word)));
  }

  // Members are initialised in the order they are declared, so the transport must stay above the
  // sender built from it.
  std::shared_ptr<platform::http::Transport> wire_ =
      std::make_shared<platform::http::CurlTransport>(0);
  notifs::Sender sender_{wire_, {}};
  FixedClock clock_;
  platform::StringOutput err_;
  std::vector<int> exits_;
  // The callback returns, unlike a real exit, so the code under test carries on after a fatal
  // event and its return value can be checked too.
  platform::PlainLogger log_{err_, clock_, [this](int status) { exits_.push_back(status); }};
};

TEST_F(TeamsPost, SendsTheReportAsJson) {
  Webhook hook(200, "1");
  notifs::Report r;
  r.AppName = "brindlesync";
  r.CountOnExternal = 42;
  r.BeginDate = {system_clock::time_point(seconds(1709618649)), steady_clock::time_point{}};
  r.EndDate = {system_clock::time_point(seconds(1709681400)),
               steady_clock::time_point(hours(1) + minutes(2) + milliseconds(3500))};
  // The sender has empty settings and the address is a loopback one, which gives the classic title
  // and text message.
  EXPECT_TRUE(sender_.SendTeamsReport(r, hook.URL(), log_));
  auto got = hook.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, std::string(kSecretPath) + kSecretQuery);
  EXPECT_EQ(got[0].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(got[0].body,
            R"({"title":"Résumé pour la tâche brindlesync","text":"Objets externes : )"
            R"(\u003cb\u003e42\u003c/b\u003e\u003c/br\u003eDate de début : \u003ci\u003e)"
            R"(05-03-2024 06:04:09\u003c/i\u003e\u003c/br\u003eDate de fin : \u003ci\u003e)"
            R"(05-03-2024 23:30:00\u003c/i\u003e\u003c/br\u003eDurée : \u003ci\u003e)"
            R"(1h2m3.5s\u003c/i\u003e"})");
  EXPECT_EQ(err_.Text(), "");
  EXPECT_TRUE(exits_.empty());
}

// The result and the log follow separate rules. Success means the body is exactly "1", whatever
// the status, so 400 with "1" returns true and is still logged, while 200 with "1" and a newline
// returns false without a log line.
TEST_F(TeamsPost, AnswerDecidesAndErrorStatusIsLogged) {
  struct Case {
    int status;
    std::string body;
    bool want;
    bool logged;
  };
  const Case cases[] = {
      {200, "1", true, false},
      {200, "", false, false},
      {200, "1\n", false, false},
      {202, "1", true, false},
      {200, "ok", false, false},
      {400, "1", true, true},
      {404, "webhook not found", false, true},
      {500, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " \"" + c.body + "\"");
    err_.Clear();
    Webhook hook(c.status, c.body);
    EXPECT_EQ(notifs::postTeamsMessage(*wire_, {"t", "x"}, hook.URL(), log_), c.want);
    ASSERT_EQ(hook.received().size(), 1u);
    std::string want_log;
    if (c.logged) {
      // Two stamped lines are expected, one with the address cut down to scheme, host and port,
      // one with the answer's body. For the 500 case the body is empty, so the second line ends
      // right after the stamp's space.
      want_log = "2024/03/05 07:04:09 Erreur pour la requete POST vers '" + hook.Base() +
                 "' code de retour HTTP : " + std::to_string(c.status) + "\n" +
                 "2024/03/05 07:04:09 " + c.body + "\n";
    }
    EXPECT_EQ(err_.Text(), want_log);
    ExpectNoSecret(err_.Text());
  }
  EXPECT_TRUE(exits_.empty());
}

// A loopback port that is bound but not listening: connections to it are refused.
class ClosedPort {
 public:
  // The address starts zeroed, so port 0 asks the system for a free port and getsockname reads
  // back which one it gave. Keeping the socket open reserves that port for the test. If a call
  // fails, port() stays 0, which the test asserts against.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TeamsPost, RefusedConnectionIsFatalWithoutTheCredential) {
  ClosedPort closed;
  ASSERT_GT(closed.port(), 0);
  std::string base = "http://127.0.0.1:" + std::to_string(closed.port());
  EXPECT_FALSE(
      notifs::postTeamsMessage(*wire_, {"t", "x"}, base + kSecretPath + kSecretQuery, log_));
  // Exactly one fatal exit with status 1 is expected; the function then still returns false.
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_THAT(err_.Text(), HasSubstr("2024/03/05 07:04:09 Post \"" + base + "\": "));
  EXPECT_EQ(Lines(err_.Text()), 1);
  ExpectNoSecret(err_.Text());
}

TEST_F(TeamsPost, InvalidAddressIsFatalWithoutTheCredential) {
  // None of these can be sent, and each carries secret words in a different place: a path after a
  // bad port, a path with a bad escape, and text with no host at all. In the last, the hex escape
  // ends at the "t", which is not a hex digit.
  const std::string addresses[] = {
      "http://127.0.0.1:99999/webhookb2/secret-0123",  // port out of range
      "http://127.0.0.1/webhookb2/secret-0123%zz",     // malformed escape
      std::string("webhookb2:secret-0123\x01token-4567"),
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    err_.Clear();
    // The exit list is compared as a whole, so statuses from the previous address must go.
    exits_.clear();
    EXPECT_FALSE(notifs::postTeamsMessage(*wire_, {"t", "x"}, address, log_));
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_THAT(err_.Text(), HasSubstr("2024/03/05 07:04:09 Post \""));
    EXPECT_EQ(Lines(err_.Text()), 1);
    ExpectNoSecret(err_.Text());
  }
}

// The process-wide plain logger ends the process with status 1 on a failed send.
TEST(TeamsPostDeathTest, InvalidAddressEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  notifs::Report r;
  r.AppName = "brindlesync";
  // No logger is passed, so the failure goes through the default one. The matchers read the
  // child's standard error.
  EXPECT_EXIT(notifs::Sender(std::make_shared<platform::http::CurlTransport>(0), {})
                  .SendTeamsReport(r, "http://127.0.0.1:99999/webhookb2/secret-0123"),
              ::testing::ExitedWithCode(1),
              AllOf(HasSubstr("Post \""), Not(HasSubstr("secret")), Not(HasSubstr("webhookb2"))));
}

}  // namespace
