#pragma once

// The ends of a run, in one object: the last line, a fatal event, a stop signal (outside the
// accounts loop, during it, or once the metrics are under way) and the end of the stop's grace
// time. Each has one path, from whichever thread it comes, and each leaves the metrics (and for a
// dry run, no stale plan).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/mutex.hpp"
#include "platform/progress.hpp"
#include "platform/stop.hpp"
#include "platform/thread_annotations.hpp"
#include "run/loopEnds.hpp"
#include "run/runState.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace brindlesync {

// How long a stopped run may take to finish its requests in flight and send what is queued.
inline constexpr std::chrono::seconds kStopGrace{20};

class RunEnding final : public LoopEnds {
 public:
  // The run's settings and state as they are at its end, whichever it is, and the stop request
  // it answers. Marks the start of the run (start-up), for its start time and duration.
  RunEnding(const JobSettings& settings, const RunState& state,
            std::shared_ptr<platform::StopSignal> stop);
  RunEnding(const RunEnding&) = delete;
  RunEnding& operator=(const RunEnding&) = delete;

  // The transport, once it is built: its counts go into the metrics. Set before any thread that
  // may end the run is started.
  void SetTransport(const TransportStack* transport) { transport_ = transport; }

  // The accounts loop: from EnterLoop to LeaveLoop a stop lets the run wind down (for kStopGrace
  // at most) instead of ending it at once. `bar` is the loop's, whose line a stop ends.
  void EnterLoop(platform::ProgressBar* bar) override EXCLUDES(loopMu_);
  // Leaves the loop; a stop that came during it ends the run here, once what was queued is sent.
  void LeaveLoop() override EXCLUDES(loopMu_);

  // The last line: writes the metrics of a run that `success`ed or not and gives the exit status;
  // a run in which a fatal event was logged (printed or not) failed, whatever `success` says.
  int Ended(bool success);
  // A fatal event, just before the process ends: the metrics of a failed run, no stale plan.
  void OnFatal();
  // Fleet mode's failed listing, once everything under way is done and what was queued is sent:
  // it ends the run as it would have at once one account at a time. The metrics of a failed run
  // come first, then the fatal line, whose end finds them written.
  void OnFailedListing(const rmm::ListingFailure& failure) override;
  // A stop signal (its first one): asks the run to stop. Outside the accounts loop it ends the
  // run at once; during the loop, the loop ends it when it is left.
  void OnStop(int signal) EXCLUDES(loopMu_);
  // The stop's grace time is over: ends the run at once, wherever it is.
  [[noreturn]] void OnGraceOver(int signal);

  // Writes the run's metrics, once: a later call (the fatal event that follows) waits until they
  // are written and does nothing more.
  void Metrics(bool success) EXCLUDES(metricsMu_);

 private:
  // How far the metrics have come; each step only ever moves on.
  enum class MetricsStep { none, file, push, done };

  // The one path of a stop: the bar's line ended, the metrics of a failed run, no stale plan,
  // one error line naming the signal, and the exit with 128 + its number. Once the metrics are
  // under way the run has ended and they say how: the stop waits for the file, cuts the push
  // short and ends the process with the status they stand for (0 for a success). Only the first
  // caller acts; another waits for the end.
  [[noreturn]] void stopped(int signal) EXCLUDES(loopMu_, metricsMu_);
  // Writes them, for the caller that moved the step from none.
  void writeMetrics(bool success) EXCLUDES(metricsMu_);
  void reach(MetricsStep step) EXCLUDES(metricsMu_);
  // For a stop: the metrics' success when they were under way (waiting for the file, the push
  // cut short), nothing when the stop itself decided them as a failure and wrote them.
  std::optional<bool> metricsForStop(int signal) EXCLUDES(metricsMu_);

  const JobSettings& settings_;
  const RunState& state_;
  const std::shared_ptr<platform::StopSignal> stop_;
  const std::chrono::system_clock::time_point startWall_;
  const std::chrono::steady_clock::time_point startMono_;
  const TransportStack* transport_ = nullptr;

  platform::Mutex loopMu_;
  bool inLoop_ GUARDED_BY(loopMu_) = false;
  platform::ProgressBar* bar_ GUARDED_BY(loopMu_) = nullptr;

  platform::Mutex metricsMu_;
  std::condition_variable metricsMoved_;
  MetricsStep step_ GUARDED_BY(metricsMu_) = MetricsStep::none;
  bool success_ GUARDED_BY(metricsMu_) = false;  // what the metrics say, once step_ is past none

  std::once_flag stopOnce_;
};

// "SIGTERM", "SIGINT", "SIGHUP", else "signal N".
std::string signalName(int signal);

}  // namespace brindlesync
