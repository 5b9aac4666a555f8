// The process entry point: the command line, then start-up, the logins and the run.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "ending.hpp"
#include "init.hpp"
#include "login.hpp"
#include "main.hpp"
#include "platform/coredump.hpp"
#include "platform/exit_hook.hpp"
#include "platform/http/transport.hpp"
#include "platform/std_streams.hpp"
#include "runState.hpp"
#include "salesforce/keyFile.hpp"
#include "signals.hpp"
#include "transports.hpp"

namespace {

int Print(std::FILE* stream, const std::string& text, int status) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  return status;
}

// From here on the stop signals, blocked since the process started, are taken: the run winds
// down, or ends at once when it is not in its accounts loop.
void takeStopSignals(const std::shared_ptr<platform::StopSignal>& stop,
                     brindlesync::runEnding& ending) {
  brindlesync::watchStopSignals({
      [stop, &ending](int signal) {
        stop->Request(signal);
        if (!ending.InLoop()) ending.OnSignal(signal);
      },
      [&ending](int signal) { ending.OnSignal(signal); },
      brindlesync::kStopGrace,
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: a standard stream the job was started without is
  // /dev/null from here on, so that no connection takes its number and receives what the job
  // writes there.
  const platform::closedStreams closed = platform::OpenClosedStdStreams();
  if (closed.unmended) return 1;
  // Before anything reads a setting: from here on no core file can hold a secret.
  platform::DisableCoreDumps();
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const brindlesync::Command command = brindlesync::ParseArgs(args);
  switch (command.action) {
    case brindlesync::Action::ShowHelp:
      return Print(stdout, brindlesync::HelpText(), 0);
    case brindlesync::Action::ShowVersion:
      return Print(stdout, brindlesync::VersionText(), 0);
    case brindlesync::Action::BadUsage:
      return Print(stderr, brindlesync::UsageErrorText(command.argument),
                   brindlesync::kBadUsageStatus);
    case brindlesync::Action::DryRun:
      brindlesync::DryRunPlan = command.argument;
      break;
    case brindlesync::Action::Run:
      break;
  }

  // A stop signal waits, pending, until its thread runs: start-up writes the settings it reads.
  brindlesync::blockStopSignals();
  // Never destroyed: a worker or the signal thread may still end the process through them.
  auto stop = std::make_shared<platform::StopSignal>();
  auto& ending = *new brindlesync::runEnding(stop);
  // A fatal event anywhere (a missing setting, a login, the report) still leaves the metrics.
  platform::SetBeforeFatalExit([&ending](int) { ending.OnFatal(); });

  brindlesync::init();
  const auto& transport = *new brindlesync::transportStack(
      brindlesync::buildTransport(brindlesync::transportSettings(), stop));
  platform::http::Install(transport.outer);
  ending.SetTransport(&transport);
  takeStopSignals(stop, ending);

  // With the settings read and before any login: a JWT key that others can read is refused.
  salesforce::CheckKeyFile();
  brindlesync::Login();
  brindlesync::main({transport, stop, ending, closed.out});
  // Writes held back for the org's API allowance are writes the run owed: it failed.
  const bool success = !brindlesync::runFailed() && !transport.allowance->Holding();
  ending.Metrics(success);
  return success ? 0 : 1;
}
