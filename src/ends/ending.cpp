#include "ends/ending.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "ends/metrics.hpp"
#include "ends/push.hpp"
#include "ends/results.hpp"
#include "platform/log.hpp"
#include "run/plan.hpp"

namespace brindlesync {

RunEnding::RunEnding(const JobSettings& settings, const RunState& state,
                     std::shared_ptr<platform::StopSignal> stop)
    : settings_(settings),
      state_(state),
      stop_(std::move(stop)),
      startWall_(std::chrono::system_clock::now()),
      startMono_(std::chrono::steady_clock::now()) {}

void RunEnding::EnterLoop(platform::ProgressBar* bar) {
  platform::MutexLock lock(loopMu_);
  bar_ = bar;
  inLoop_ = true;
}

void RunEnding::LeaveLoop() {
  platform::MutexLock lock(loopMu_);
  inLoop_ = false;
  // Decided under the same lock as OnStop decides: a stop is ended by one of the two, never by
  // neither. Still in the loop for the ending, so a stop ends the bar's line.
  if (stop_->Requested()) {
    lock.Unlock();
    stopped(stop_->Signal());
  }
  bar_ = nullptr;
}

void RunEnding::OnStop(int signal) {
  stop_->Request(signal);
  {
    platform::MutexLock lock(loopMu_);
    if (inLoop_) return;  // the loop winds down and LeaveLoop ends the run
  }
  stopped(signal);
}

void RunEnding::OnGraceOver(int signal) { stopped(signal); }

int RunEnding::Ended(bool success) {
  // Under the level disable a fatal event ends nothing, and the run goes on to here; it failed
  // all the same, and its status and metrics say so.
  if (platform::Log().FatalLogged()) success = false;
  Metrics(success);
  return success ? 0 : 1;
}

void RunEnding::Metrics(bool success) {
  {
    platform::MutexLock lock(metricsMu_);
    if (step_ != MetricsStep::none) {
      // Another end writes them: the process ends after this, so not before they are written.
      while (step_ != MetricsStep::done) lock.Wait(metricsMoved_);
      return;
    }
    step_ = MetricsStep::file;
    success_ = success;
  }
  writeMetrics(success);
}

void RunEnding::writeMetrics(bool success) {
  const auto filed = [this] { reach(MetricsStep::push); };
  MetricsSource source{settings_.Run, state_, startWall_, startMono_, {}};
  if (transport_ != nullptr) {
    // The run ends here: a task still at work (the organisation write beside a fatal listing)
    // sends nothing more, so the counts are those of every request that reached the wire.
    transport_->counting->Seal();
    source.layers = {transport_->counting.get(), transport_->retrying.get(),
                     transport_->allowance.get()};
  }
  // The records' results first: quick, and what an operator reads when the metrics say a write
  // failed. One set of figures for both: a write still landing (the organisation write beside a
  // fatal listing) counts in the summary exactly as in the metrics.
  if (!settings_.Run.Metrics.ResultsFile.empty()) {
    const RunFigures figures = runFigures(success, source);
    const std::string_view endReason =
        stop_->Requested() ? "stopped" : (success ? "not_sent" : "fatal");
    writeRunResults(source, figures, endReason);
    writeRunMetrics(success, source, filed, &figures);
  } else {
    writeRunMetrics(success, source, filed);
  }
  reach(MetricsStep::done);
}

void RunEnding::reach(MetricsStep step) {
  {
    platform::MutexLock lock(metricsMu_);
    step_ = step;
  }
  metricsMoved_.notify_all();
}

std::optional<bool> RunEnding::metricsForStop(int signal) {
  platform::MutexLock lock(metricsMu_);
  if (step_ == MetricsStep::none) {
    // Decided here, under the same lock as the run's own end decides them: never both.
    step_ = MetricsStep::file;
    success_ = false;
    lock.Unlock();
    writeMetrics(false);
    return std::nullopt;
  }
  // The file is quick and tells the run's outcome; a push may hang for its whole time-out.
  while (step_ == MetricsStep::file) lock.Wait(metricsMoved_);
  const bool pushing = step_ == MetricsStep::push;
  const bool success = success_;
  lock.Unlock();
  const std::string& gateway = settings_.Run.Metrics.PushgatewayURL;
  if (pushing && !gateway.empty()) {
    logPushFailure(gateway, "cut short by " + signalName(signal) + " before the gateway answered");
  }
  return success;
}

void RunEnding::OnFailedListing(const rmm::ListingFailure& failure) {
  Metrics(false);
  platform::Log().Fatal(failure.What, failure.OrgID, failure.Err);
}

void RunEnding::OnFatal() {
  Metrics(false);
  if (!settings_.Run.DryRunPlan.empty()) removeStalePlan(settings_.Run.DryRunPlan);
}

void RunEnding::stopped(int signal) {
  std::call_once(stopOnce_, [&] {
    {
      platform::MutexLock lock(loopMu_);
      if (bar_ != nullptr) bar_->EndLine();
    }
    if (metricsForStop(signal).value_or(false)) {
      // The run had ended, all its writes done, and its metrics say it went through: the stop
      // changes nothing of that, so the exit status says the same.
      std::fflush(nullptr);
      ::_exit(0);
    }
    if (!settings_.Run.DryRunPlan.empty()) removeStalePlan(settings_.Run.DryRunPlan);
    platform::Log().Errorf(
        "Run stopped by %v before its end: no account was taken after it, the writes already "
        "queued were sent; the accounts not handled wait for the next run",
        signalName(signal));
    std::fflush(nullptr);
    ::_exit(128 + signal);
  });
  // Another thread is ending the process.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace brindlesync
