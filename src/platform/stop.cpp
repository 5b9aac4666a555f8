#include "platform/stop.hpp"

namespace platform {

void StopSignal::Request(int signal) {
  int none = 0;
  if (signal == 0 || !signal_.compare_exchange_strong(none, signal)) return;
  // Taken so that a waiter between its check and its wait cannot miss the notification.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool StopSignal::WaitFor(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [this] { return Requested(); });
}

}  // namespace platform
