#pragma once

// The ends of a run that do not come from its last line: a fatal event, and a stop signal. Each
// leaves the metrics (and for a dry run, no stale plan), whichever thread it comes from.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/progress.hpp"
#include "platform/stop.hpp"
#include "runState.hpp"
#include "settings.hpp"
#include "transports.hpp"

namespace brindlesync {

// How long a stopped run may take to finish its requests in flight and send what is queued.
inline constexpr std::chrono::seconds kStopGrace{20};

class runEnding {
 public:
  // The run's settings and state as they are at its end, whichever it is. Marks the start of the
  // run (start-up), for its start time and duration.
  runEnding(const jobSettings& settings, const runState& state,
            std::shared_ptr<platform::StopSignal> stop);
  runEnding(const runEnding&) = delete;
  runEnding& operator=(const runEnding&) = delete;

  // The transport, once it is built: its counts go into the metrics. Set before any thread that
  // may end the run is started.
  void SetTransport(const transportStack* transport) { transport_ = transport; }

  // While the accounts loop runs, a stop lets it wind down (for kStopGrace at most); at any other
  // time a stop ends the run at once. `bar` is the loop's, whose line a stop ends.
  void EnterLoop(platform::ProgressBar* bar);
  void LeaveLoop();
  bool InLoop() const { return inLoop_.load(); }

  // Writes the run's metrics, once: a later call (a fatal event right after) waits until they
  // are written and does nothing more.
  void Metrics(bool success);
  // A fatal end, just before the process ends: the metrics of a failed run, no stale plan.
  void OnFatal();
  // A stop: the bar's line ended, the metrics of a failed run, no stale plan, one error line
  // naming the signal, and the exit with 128 + its number. Once the metrics are under way the
  // run has ended and they say how: the stop waits for the file, cuts the push short and ends
  // the process with the status they stand for (0 for a success). Only the first call acts; a
  // second caller waits for the end.
  [[noreturn]] void OnSignal(int signal);

 private:
  // How far the metrics have come; each step only ever moves on.
  enum class metricsStep { none, file, push, done };
  // Writes them, for the caller that moved the step from none.
  void writeMetrics(bool success);
  void reach(metricsStep step);
  // For a stop: the metrics' success when they were under way (waiting for the file, the push
  // cut short), nothing when the stop itself decided them as a failure and wrote them.
  std::optional<bool> metricsForStop(int signal);

  const jobSettings& settings_;
  const runState& state_;
  std::shared_ptr<platform::StopSignal> stop_;
  const std::chrono::system_clock::time_point startWall_;
  const std::chrono::steady_clock::time_point startMono_;
  const transportStack* transport_ = nullptr;
  std::atomic<bool> inLoop_{false};
  std::mutex barMu_;
  platform::ProgressBar* bar_ = nullptr;
  std::mutex metricsMu_;
  std::condition_variable metricsMoved_;
  metricsStep step_ = metricsStep::none;
  bool success_ = false;  // what the metrics say, once step_ is past none
  std::once_flag signalOnce_;
};

// "SIGTERM", "SIGINT", "SIGHUP", else "signal N".
std::string signalName(int signal);

}  // namespace brindlesync
