/*
 * Looks up the service's time-out on each send and passes on a bounded copy only when the request
 * has no time-out of its own.
 */
#include "platform/http/transport_deadline.hpp"

namespace platform::http {

DeadlineTransport::DeadlineTransport(std::shared_ptr<Transport> inner,
                                     const std::vector<Timeout>& timeouts)
    : inner_(std::move(inner)) {
  for (const Timeout& t : timeouts) timeouts_.emplace_back(std::string(t.service), t.timeout);
}

Result DeadlineTransport::Send(Service service, const Request& request) {
  std::chrono::milliseconds timeout{0};
  for (const auto& [name, t] : timeouts_) {
    // No break, so the last entry wins when a service is listed twice.
    if (name == service) timeout = t;
  }
  if (request.timeout.count() != 0 || timeout.count() == 0) return inner_->Send(service, request);
  Request bounded = request;
  bounded.timeout = timeout;
  return inner_->Send(service, bounded);
}

}  // namespace platform::http
