#pragma once

// The time-out layer: a request that carries no overall time-out of its own gets its service's,
// so that a silent service fails the request (a failure of the network, retried as such) instead
// of holding the run.

#include <array>
#include <chrono>
#include <memory>

#include "platform/http/transport.hpp"

namespace platform::http {

class DeadlineTransport final : public Transport {
 public:
  // Per service, in the order of kServices; zero leaves that service's requests as they are.
  using Timeouts = std::array<std::chrono::milliseconds, kServices.size()>;

  DeadlineTransport(std::shared_ptr<Transport> inner, Timeouts timeouts)
      : inner_(std::move(inner)), timeouts_(timeouts) {}

  Result Send(Service service, const Request& request) override;

 private:
  std::shared_ptr<Transport> inner_;
  Timeouts timeouts_;
};

}  // namespace platform::http
