/*
 * Checks the stop signal before each send, so a refused request never reaches the inner transport.
 */
#include "platform/http/transport_gate.hpp"

namespace platform::http {

Result GateTransport::Send(Service service, const Request& request) {
  if (stop_->RefusesRequests()) {
    return tl::unexpected(
        Error::Stopped(FailureText(request.method, request.url, "the run is stopping")));
  }
  return inner_->Send(service, request);
}

}  // namespace platform::http
