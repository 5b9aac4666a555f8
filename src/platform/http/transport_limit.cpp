#include "platform/http/transport_limit.hpp"

#include <algorithm>

namespace platform::http {

Result LimitingTransport::Send(Service service, const Request& request) {
  const auto i = static_cast<std::size_t>(service);
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return inFlight_[i] < limit_; });
    ++inFlight_[i];
    peak_[i] = std::max(peak_[i], inFlight_[i]);
  }
  Result result = inner_->Send(service, request);
  {
    std::lock_guard lock(mu_);
    --inFlight_[i];
  }
  freed_.notify_all();
  return result;
}

std::size_t LimitingTransport::Peak(Service service) const {
  std::lock_guard lock(mu_);
  return peak_[static_cast<std::size_t>(service)];
}

}  // namespace platform::http
