#pragma once

// The one road of every request the job sends to the RMM server, Salesforce and the Teams
// webhook. Call sites name the service and hand over the request; what stands between them and
// libcurl (counting, throttling, recording) is chosen once at start-up, as layers wrapped around
// the libcurl transport, and is invisible to the call sites.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/http/http.hpp"

namespace platform::http {

enum class Service { rmm, salesforce, teams };
inline constexpr std::array<Service, 3> kServices{Service::rmm, Service::salesforce,
                                                  Service::teams};
// "rmm", "salesforce", "teams".
std::string_view ServiceName(Service service);

using Result = tl::expected<Response, TransportError>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request to the service and gives the whole answer, or the failure that kept it
  // from coming. Safe to call from several threads at once.
  virtual Result Send(Service service, const Request& request) = 0;
};

// The largest answer body read unless start-up sets another limit.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{512} << 20;

// The real transport: libcurl, with the request's own time-out and a limit on answer bodies.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::size_t max_answer_bytes = kDefaultMaxAnswerBytes)
      : max_answer_bytes_(max_answer_bytes) {}
  Result Send(Service service, const Request& request) override;

 private:
  std::size_t max_answer_bytes_;
};

// Makes `transport` the one every later Send goes through. Called once at start-up, before any
// task sends; until then (and in tests that never call it) requests go straight to libcurl.
void Install(std::shared_ptr<Transport> transport);

// Sends through the installed transport.
Result Send(Service service, const Request& request);

}  // namespace platform::http
