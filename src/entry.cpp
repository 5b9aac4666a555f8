// The process entry point: the command line, then start-up, the logins and the run.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/check.hpp"
#include "ends/ending.hpp"
#include "ends/signals.hpp"
#include "platform/coredump.hpp"
#include "platform/http/http_pool.hpp"
#include "platform/log.hpp"
#include "platform/no_destructor.hpp"
#include "platform/std_streams.hpp"
#include "run/main.hpp"
#include "run/plan.hpp"
#include "run/run.hpp"
#include "run/runState.hpp"
#include "salesforce/keyFile.hpp"
#include "startup/cli.hpp"
#include "startup/init.hpp"
#include "startup/login.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace {

// What the process keeps from start-up to its end, whichever end it is: the settings, the run's
// state, the stop request, the ending that reports them, and the transport once it is built.
struct ProcessState {
  brindlesync::JobSettings settings;
  brindlesync::RunState state;
  std::shared_ptr<platform::StopSignal> stop = std::make_shared<platform::StopSignal>();
  brindlesync::RunEnding ending{settings, state, stop};
  std::optional<brindlesync::TransportStack> transport;
};

int Print(std::FILE* stream, const std::string& text, int status) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  return status;
}

// The dry run answers each write it keeps as the plan says a success looks.
brindlesync::TransportOptions keptAnsweredByThePlan(brindlesync::TransportOptions options) {
  options.keptAnswer = &brindlesync::dryRunAnswer;
  return options;
}

// From here on the stop signals, blocked since the process started, are taken: the ending
// decides what each means.
void takeStopSignals(brindlesync::RunEnding& ending) {
  brindlesync::watchStopSignals({
      [&ending](int signal) { ending.OnStop(signal); },
      [&ending](int signal) { ending.OnGraceOver(signal); },
      brindlesync::kStopGrace,
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a standard stream the job was started without is
  // /dev/null from here on, so that no connection takes its number and receives what the job
  // writes there.
  const platform::ClosedStreams closed = platform::OpenClosedStdStreams();
  if (closed.unmended) return 1;
  // Before anything reads a setting: from here on no core file can hold a secret.
  platform::DisableCoreDumps();
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const brindlesync::Command command = brindlesync::ParseArgs(args);
  std::string dryRunPlan;
  switch (command.action) {
    case brindlesync::Action::ShowHelp:
      return Print(stdout, brindlesync::HelpText(), 0);
    case brindlesync::Action::ShowVersion:
      return Print(stdout, brindlesync::VersionText(), 0);
    case brindlesync::Action::BadUsage:
      return Print(stderr, brindlesync::UsageErrorText(command.argument),
                   brindlesync::kBadUsageStatus);
    case brindlesync::Action::Check:
      // A mode of its own: no run, no ending, no metrics; nothing written anywhere.
      return brindlesync::check::RunCheck();
    case brindlesync::Action::DryRun:
      dryRunPlan = command.argument;
      break;
    case brindlesync::Action::Run:
      break;
  }

  // A stop signal waits, pending, until its thread runs: start-up writes the settings it reads.
  brindlesync::blockStopSignals();
  // Before any other thread exists, once for the process.
  platform::http::InitLibcurl();
  // Never destroyed: a worker or the signal thread may still end the process through it.
  static platform::NoDestructor<ProcessState> process;
  brindlesync::JobSettings& settings = process->settings;
  brindlesync::RunEnding& ending = process->ending;
  settings.Run.DryRunPlan = dryRunPlan;
  // A fatal event anywhere (a missing setting, a login, the report) still leaves the metrics.
  platform::SetBeforeFatalExit([&ending](int) { ending.OnFatal(); });

  brindlesync::init(settings);
  // Before any task writes: each record's result is kept for the results file.
  if (!settings.Run.Metrics.ResultsFile.empty() && dryRunPlan.empty()) {
    process->state.results.KeepRecords();
  }
  const brindlesync::TransportStack& transport =
      process->transport.emplace(brindlesync::buildTransport(
          keptAnsweredByThePlan(brindlesync::transportSettings(settings)), process->stop));
  ending.SetTransport(&transport);
  takeStopSignals(ending);

  // With the settings read and before any login: a JWT key that others can read is refused.
  salesforce::CheckKeyFile(settings.Salesforce);
  brindlesync::RunContext run(settings, transport, brindlesync::Login(settings, transport.outer),
                              process->stop, ending, process->state, closed.out);
  brindlesync::main(run);
  // Writes held back for the org's API allowance are writes the run owed: it failed. So are
  // failed writes beyond the share the operator allows (FAIL_WRITES_PERCENT).
  const brindlesync::RunState& state = process->state;
  return ending.Ended(!state.failed() && !transport.allowance->HeldOrSpent() &&
                      !state.writesFailedBeyond(settings.Run.FailWritesPercent));
}
