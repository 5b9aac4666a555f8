/*
 * Turns stop signals into calls of the two handlers, made on one detached thread that waits in
 * short ticks. The signals must be blocked beforehand, so that they stay pending until
 * sigtimedwait collects them.
 */
#include "ends/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

namespace brindlesync {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void watch(const StopHandlers& handlers) {
  const sigset_t set = stopSignals();
  int first = 0;
  std::chrono::steady_clock::time_point deadline;
  // Woken now and then to see whether the grace is over.
  const timespec tick{0, 200'000'000};
  for (;;) {
    const int signal = ::sigtimedwait(&set, nullptr, &tick);
    // A second signal, whichever of the three, ends the process here. _exit skips the exit
    // handlers, hence the flush before it; SIGINT (2) gives status 130.
    if (signal > 0 && first != 0) {
      std::fflush(nullptr);
      ::_exit(128 + signal);
    }
    if (signal > 0) {
      first = signal;
      deadline = std::chrono::steady_clock::now() + handlers.grace;
      handlers.first(signal);
    }
    if (first != 0 && std::chrono::steady_clock::now() >= deadline) handlers.graceOver(first);
  }
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(StopHandlers handlers) { std::thread(watch, std::move(handlers)).detach(); }

}  // namespace brindlesync
