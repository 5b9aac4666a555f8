#pragma once

// The time-out layer: a request that carries no overall time-out of its own gets its service's,
// so that a silent service fails the request (a failure of the network, retried as such) instead
// of holding the run.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/transport.hpp"

namespace platform::http {

class DeadlineTransport final : public Transport {
 public:
  struct Timeout {
    Service service;
    std::chrono::milliseconds timeout;
  };
  // The time-out of each service named; the requests of any other service are left as they are.
  DeadlineTransport(std::shared_ptr<Transport> inner, const std::vector<Timeout>& timeouts);

  Result Send(Service service, const Request& request) override;

 private:
  std::shared_ptr<Transport> inner_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> timeouts_;
};

}  // namespace platform::http
