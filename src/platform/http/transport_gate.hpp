#pragma once

// The gate: once the run is asked to stop, new requests are refused at once (a failure that is
// not retried), until the run lets what is queued go out. Requests already past it go on.

#include <memory>

#include "platform/http/transport.hpp"
#include "platform/stop.hpp"

namespace platform::http {

class GateTransport final : public Transport {
 public:
  GateTransport(std::shared_ptr<Transport> inner, std::shared_ptr<const StopSignal> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}

  Result Send(Service service, const Request& request) override;

 private:
  std::shared_ptr<Transport> inner_;
  std::shared_ptr<const StopSignal> stop_;
};

}  // namespace platform::http
