// The process entry point: the command line, then start-up, the logins and the run.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "init.hpp"
#include "login.hpp"
#include "main.hpp"
#include "metrics.hpp"
#include "platform/coredump.hpp"
#include "runState.hpp"
#include "salesforce/keyFile.hpp"

namespace {

int Print(std::FILE* stream, const std::string& text, int status) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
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

  brindlesync::init();
  // With the settings read and before any login: a JWT key that others can read is refused.
  salesforce::CheckKeyFile();
  // A fatal event in either login or in the run ends the process at once, with status 1 (and
  // its metrics written).
  brindlesync::Login();
  brindlesync::main();
  const bool success = !brindlesync::runFailed();
  brindlesync::writeRunMetrics(success);
  return success ? 0 : 1;
}
