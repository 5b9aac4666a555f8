#pragma once

// The one road of every request the job sends. Call sites name the service and hand over the
// request; what stands between them and libcurl (counting, throttling, recording) is chosen once
// at start-up, as layers wrapped around the libcurl transport, and handed to each client when it
// is made, so that its signature shows what its requests go through.

#include <cstddef>
#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/http/http.hpp"

namespace platform::http {

// The service a request goes to, as its caller names it: a constant text of the caller's
// ("rmm", "salesforce", ...). The layers count, bound and hold back requests by it; none of them
// knows a service of its own.
using Service = std::string_view;

using Result = tl::expected<Response, Error>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request to the service and gives the whole answer, or the failure that kept it
  // from coming. Safe to call from several threads at once.
  virtual Result Send(Service service, const Request& request) = 0;
};

// The real transport: libcurl, with the request's own time-out and a limit on answer bodies
// (Options::max_answer_bytes), and one connection pool for all its requests (connections kept
// alive, TLS sessions resumed).
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::size_t max_answer_bytes);
  ~CurlTransport() override;
  Result Send(Service service, const Request& request) override;

 private:
  std::size_t max_answer_bytes_;
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace platform::http
