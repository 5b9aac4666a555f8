/*
 * Stores one callback for the whole process and lets the first fatal exit run it behind a
 * once-flag.
 */
#include "platform/exit_hook.hpp"

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::function<void(int)>& Work() {
  static std::function<void(int)> work;
  return work;
}

std::once_flag& Once() {
  static std::once_flag once;
  return once;
}

}  // namespace

void SetBeforeFatalExit(std::function<void(int status)> work) { Work() = std::move(work); }

void RunBeforeFatalExit(int status) {
  std::call_once(Once(), [status] {
    // With no work set, the one run is still used up.
    if (Work()) Work()(status);
  });
}

}  // namespace platform
