#include "platform/http/transport_limit.hpp"

namespace platform::http {

Result LimitingTransport::Send(Service service, const Request& request) {
  std::size_t* inFlight = nullptr;
  {
    MutexLock lock(mu_);
    auto it = inFlight_.find(service);
    if (it == inFlight_.end()) it = inFlight_.emplace(std::string(service), 0).first;
    // A map's elements stay where they are while others are added; the count is still only
    // touched with the lock held.
    inFlight = &it->second;
    while (*inFlight >= limit_) lock.Wait(freed_);
    ++*inFlight;
  }
  Result result = inner_->Send(service, request);
  {
    MutexLock lock(mu_);
    --*inFlight;
  }
  freed_.notify_all();
  return result;
}

}  // namespace platform::http
