#pragma once

// Loopback HTTP servers for tests: every byte stays on 127.0.0.1.
//
// LoopbackServer: a cpp-httplib server on a free port, in a background thread, ready when the
// constructor returns and stopped by the destructor. Tests register handlers; every request is
// recorded (method, raw target, headers, body, the client's port, which tells connections
// apart). With `tls`, it serves HTTPS with a throwaway self-signed certificate for 127.0.0.1
// and localhost whose PEM file (CertFile()) can be handed to the client as SSL_CERT_FILE.
//
//   testsupport::LoopbackServer server;
//   server.Handle("POST", "/api/auth/login", [](const auto& req, auto& res) {
//     res.set_content(R"({"token":"t"})", "application/json");
//   });
//   ... client.Do({"POST", server.Url("/api/auth/login"), {}, "{}"}) ...
//   EXPECT_EQ(server.LastRequest().Header("Content-Type"), "");
//
// httplib reads request headers its own way: it drops a header whose value is empty and
// decodes %XX escapes in values. Check such headers on a RawServer, which keeps the bytes.
//
// RawServer: answers every connection with fixed bytes and closes it, for answers no
// well-behaved server gives (a body cut short, a broken status line); it records each request's
// bytes as they came.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: the escaped path with its query
  std::string path;    // httplib's decoded path, without the query
  std::vector<std::pair<std::string, std::string>> headers;  // grouped by name
  std::string body;
  int remote_port = -1;

  bool HasHeader(std::string_view name) const;
  // The first value of the header, or "" when it is absent.
  std::string Header(std::string_view name) const;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  struct Options {
    bool tls = false;
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string BaseURL() const;
  // BaseURL() + path.
  std::string Url(std::string_view path) const;
  // The certificate's PEM file, with `tls`; empty otherwise.
  const std::string& CertFile() const { return cert_file_; }

  // Serves requests whose method equals `method` ("*" for any) and whose decoded path matches
  // the regular expression `path` whole. Later registrations are tried first. Without a match
  // the answer is 404.
  void Handle(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last request; fails the test and gives an empty record when there is none.
  RecordedRequest LastRequest() const;
  void ClearRequests();

  // For handlers that must keep a client waiting (time-out tests): blocks until the server
  // stops or `limit` passes, whichever comes first. Teardown does not wait for the limit.
  void Hold(std::chrono::milliseconds limit);

 private:
  struct Route {
    std::string method;
    std::regex path;
    Handler handler;
  };
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  void Stop();

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  std::string cert_dir_;
  std::string cert_file_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool finished_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
};

// A fixture with one plain HTTP server per test.
class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackServer server_;
};

// One server for the whole test program:
//   auto* env = static_cast<testsupport::LoopbackEnvironment*>(
//       ::testing::AddGlobalTestEnvironment(new testsupport::LoopbackEnvironment));
//   ... env->server() ...
class LoopbackEnvironment : public ::testing::Environment {
 public:
  explicit LoopbackEnvironment(LoopbackServer::Options options = {}) : options_(options) {}
  void SetUp() override { server_ = std::make_unique<LoopbackServer>(options_); }
  void TearDown() override { server_.reset(); }
  LoopbackServer& server() { return *server_; }

 private:
  LoopbackServer::Options options_;
  std::unique_ptr<LoopbackServer> server_;
};

class RawServer {
 public:
  // Reads each request (head, and a body of the declared length), writes `reply` and closes.
  explicit RawServer(std::string reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path) const;
  // The bytes of each request, in the order they came.
  std::vector<std::string> Requests() const;

 private:
  void Serve();
  void Answer(int fd);

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace testsupport
