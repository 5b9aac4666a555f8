#include "ending.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "metrics.hpp"
#include "plan.hpp"
#include "platform/log.hpp"
#include "runState.hpp"

namespace brindlesync {

void runEnding::EnterLoop(platform::ProgressBar* bar) {
  {
    std::lock_guard lock(barMu_);
    bar_ = bar;
  }
  inLoop_ = true;
}

void runEnding::LeaveLoop() {
  inLoop_ = false;
  std::lock_guard lock(barMu_);
  bar_ = nullptr;
}

void runEnding::Metrics(bool success) {
  std::call_once(metricsOnce_, [&] {
    if (transport_ == nullptr) return writeRunMetrics(success, {});
    // The run ends here: a task still at work (the organisation write beside a fatal listing)
    // sends nothing more, so the counts are those of every request that reached the wire.
    transport_->counting->Seal();
    writeRunMetrics(success, {transport_->counting.get(), transport_->retrying.get(),
                              transport_->allowance.get()});
  });
}

void runEnding::OnFatal() {
  Metrics(false);
  if (!DryRunPlan.empty()) removeStalePlan(DryRunPlan);
}

void runEnding::OnSignal(int signal) {
  std::call_once(signalOnce_, [&] {
    {
      std::lock_guard lock(barMu_);
      if (bar_ != nullptr) bar_->EndLine();
    }
    Metrics(false);
    if (!DryRunPlan.empty()) removeStalePlan(DryRunPlan);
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
