#pragma once

// The stop signals (SIGTERM from systemd or a container runtime, SIGINT from a terminal, SIGHUP
// when the terminal goes away), received by one thread of their own instead of their default
// action, which would kill the process with nothing written.

#include <chrono>
#include <functional>

namespace brindlesync {

struct StopHandlers {
  // The first signal; may end the process itself.
  std::function<void(int signal)> first;
  // `grace` after the first signal, if the process still runs: must end it.
  std::function<void(int signal)> graceOver;
  std::chrono::milliseconds grace{0};
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts
// afterwards: from here on such a signal waits, pending, for the thread below. Called first,
// before any other thread exists.
void blockStopSignals();

// Starts the thread that takes the blocked signals; one that came meanwhile is taken at once. A
// second signal ends the process at once with 128 + its number. Called once, when what the
// handlers read is ready: starting the thread orders it before them.
void watchStopSignals(StopHandlers handlers);

}  // namespace brindlesync
