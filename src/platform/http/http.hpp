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
#include <string_view>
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
  // Why the retry layer, where there is one, gave this answer back; None for an answer that
  // needed no retry.
  RetryEnd retry_end = RetryEnd::None;
};

struct Options {
  // Overall limit for connecting, redirects and reading the answer; zero means none.
  std::chrono::milliseconds timeout{0};
  // Largest answer body read; a longer one fails the read (Response::read_error) with what came
  // up to the limit. Zero means no limit.
  std::size_t max_answer_bytes = 0;
};

// The text of a failure before any answer came (the request could not be built, no connection,
// TLS failure, time-out): `Post "https://host/path": <reason>`, with any password of the address
// left out. Such a failure is an Error of the kind Transport; it is transient when it may not
// happen again (no connection, connection reset or closed, time-out), not when the request cannot
// be built, a redirect is refused, TLS verification fails or the answer is over the size limit.
std::string FailureText(std::string_view method, std::string_view address, std::string_view reason);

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
  tl::expected<Response, Error> Do(const Request& request) const;

 private:
  Options options_;
  ConnectionPool* pool_;
};

}  // namespace platform::http
