#pragma once

// Work that must still be done when a fatal event ends the process at once (the run's metrics
// file). The process-wide loggers run it before they end the process.

#include <functional>

namespace platform {

// Sets the work, replacing any earlier one; called at start-up, before any task exists.
void SetBeforeFatalExit(std::function<void(int status)> work);

// Runs the work once with the exit status; later calls (another task's fatal event) wait for
// the first to finish and do nothing more.
void RunBeforeFatalExit(int status);

}  // namespace platform
