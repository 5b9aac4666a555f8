#pragma once

// The HTTP client of the job, on libcurl. The clients of one transport share its connection pool
// (connections, TLS sessions and DNS answers), so a run keeps its connections alive.
//
// TLS is verified against the system trust store; SSL_CERT_FILE / SSL_CERT_DIR, when set,
// replace it. Proxies come from the usual https_proxy / no_proxy variables.
//
// The client sends the headers of the request as given and adds only Host, User-Agent
// ("brindlesync/<version>"), Accept-Encoding (answers are decompressed transparently) and, when
// the request has a body, Content-Length. It never adds Content-Type, Accept or Expect.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error.hpp"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response;

struct Request {
  std::string method;  // "GET", "POST", "PATCH", ...
  std::string url;
  std::vector<Header> headers;
  // Sent with its length when present. Without it, GET, DELETE, ... send no length, while POST,
  // PUT and PATCH send "Content-Length: 0", as servers expect.
  std::optional<std::string> body;
  // Overall limit for connecting, redirects and reading the answer; zero means none.
  std::chrono::milliseconds timeout{0};
  // A login: it reads nothing and writes nothing, though its method is POST. A dry run sends
  // reads (GET, HEAD) and logins, and keeps every other request unsent.
  bool login = false;
  // Whether sending it twice leaves the service as sending it once does (an upsert by external
  // Id, a write by Id). GET and HEAD always are; a login or a post of a message is not.
  bool idempotent = false;
  // For an answer with a 2xx status: whether it is whole and of the expected shape. Where
  // retries are on, an answer that is not is retried like a failure of the network.
  std::function<bool(const Response&)> well_formed = nullptr;
  // What a write writes, as its caller describes it: the kind of record (a name of the caller's)
  // and the record's Id, empty when the request carries several records that each name their
  // own. Never sent; the dry run's plan lists the writes it kept by them.
  std::string record_kind{};
  std::string record_id{};
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  // Set when the status line came but the body could not be read whole (connection closed
  // mid-answer, time-out while reading); `body` then holds what was read.
  std::optional<Error> read_error;
};

struct Options {
  // Overall limit for connecting, redirects and reading the answer; zero means none.
  std::chrono::milliseconds timeout{0};
  // Largest answer body read; a longer one fails the read (Response::read_error) with what came
  // up to the limit. Zero means no limit.
  std::size_t max_answer_bytes = 0;
};

// A failure before any answer came: the request could not be built, no connection, TLS failure,
// time-out. Text() reads as `Post "https://host/path": <reason>`, with any password of the
// address left out.
struct TransportError {
  std::string method;
  std::string url;
  std::string reason;
  // A failure that may not happen again: no connection, connection reset or closed, time-out.
  // Not transient: a request that cannot be built, a refused redirect, a TLS verification
  // failure, an answer over the size limit.
  bool transient = false;
  // Not sent at all: a policy of the run held it back (the org's API allowance), and told why
  // once; the caller need not tell it again for each request.
  bool held_back = false;
  std::string Text() const;
};

class ConnectionPool;

class Client {
 public:
  // Without a pool, each request opens its own connection and closes it afterwards.
  explicit Client(Options options = {}, ConnectionPool* pool = nullptr)
      : options_(options), pool_(pool) {}
  const Options& options() const { return options_; }

  // Sends the request and reads the whole answer. Redirects are followed, at most 10, only to
  // the same origin or from http to https on the same host (platform/redirect.hpp); any other
  // fails the request. Safe to call from several threads at once.
  tl::expected<Response, TransportError> Do(const Request& request) const;

 private:
  Options options_;
  ConnectionPool* pool_;
};

}  // namespace platform::http
