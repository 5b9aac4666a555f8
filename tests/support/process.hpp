#pragma once

// Runs a program as a child process with a chosen environment and working directory, and
// collects its exit status and both output streams. For tests of the whole binary.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  // The exit status; 128 + the signal number when a signal ended the child; -1 when it could not
  // be started (see `error`).
  int exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
  // True when the child outlived the time limit and was killed.
  bool timed_out = false;
  // The child's peak resident memory in KiB, as the kernel counted it (wait4); 0 when unknown.
  // Its own, not that of its children.
  long max_rss_kb = 0;
  // Why the child could not be started or watched, if so.
  std::string error;
};

struct ProcessOptions {
  // "NAME=value" entries: the child's whole environment (nothing is inherited).
  std::vector<std::string> env;
  // The child's working directory; empty keeps the caller's.
  std::string cwd;
  // Written to the child's standard input, which is then closed; without it the child reads
  // from /dev/null.
  std::optional<std::string> stdin_text;
  // After this the child is killed; generous, since the machine may be loaded.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  // Run on a thread of its own while the child runs (to signal it mid-run, say); `ended` turns
  // true once the child closed its streams. The child is reaped only after it returns, so `pid`
  // stays the child's.
  std::function<void(pid_t pid, const std::atomic<bool>& ended)> while_running;
};

// Starts argv[0] (a path; the search path is not used) with the arguments argv[1...], waits for
// it to end or for the time limit, and gives what it wrote and how it ended.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// The sanitizer settings of the calling process ("ASAN_OPTIONS=..." and the like), to pass on
// to a child built with the same sanitizers.
std::vector<std::string> SanitizerEnv();

}  // namespace testsupport
