#pragma once

#include <chrono>
#include <ctime>

namespace platform {

// The clock is injected wherever time is read, so that tests can fix it.
class Clock {
 public:
  // Wall-clock time (shown in the local zone by the formatters).
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic reading, for durations and rates.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;

 protected:
  // Never deleted through this interface: the system clock is a constant of the program.
  ~Clock() = default;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process-wide system clock.
const Clock& DefaultClock();

}  // namespace platform
