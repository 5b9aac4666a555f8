#pragma once

// The run being asked to stop (a signal from systemd, a container runtime or a terminal). Whoever
// asks sets it once; the account loop, the transport's gate and its retry waits look at it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class StopSignal {
 public:
  // Asks the run to stop because of `signal`; only the first call counts. Wakes every waiter.
  void Request(int signal);
  bool Requested() const { return signal_.load() != 0; }
  // The signal of the first request, 0 when none came.
  int Signal() const { return signal_.load(); }

  // Whether new requests are refused: from the stop request until QueuedMayGo().
  bool RefusesRequests() const { return Requested() && !queued_may_go_.load(); }
  // Lets the requests that send what is queued go out after a stop.
  void QueuedMayGo() { queued_may_go_ = true; }

  // Waits `wait`, or less when a stop is requested meanwhile; true when it was.
  bool WaitFor(std::chrono::milliseconds wait) const;

 private:
  std::atomic<int> signal_{0};
  std::atomic<bool> queued_may_go_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace platform
