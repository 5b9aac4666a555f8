#include "platform/http/transport_deadline.hpp"

namespace platform::http {

Result DeadlineTransport::Send(Service service, const Request& request) {
  const std::chrono::milliseconds timeout = timeouts_[static_cast<size_t>(service)];
  if (request.timeout.count() != 0 || timeout.count() == 0) return inner_->Send(service, request);
  Request bounded = request;
  bounded.timeout = timeout;
  return inner_->Send(service, bounded);
}

}  // namespace platform::http
