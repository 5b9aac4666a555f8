#pragma once

// The command line: the job runs without arguments, or as a dry run with --dry-run FILE, or
// checks its settings and peers with --check; --help and --version only print.

#include <string>
#include <string_view>
#include <vector>

namespace brindlesync {

enum class Action {
  Run,          // no argument: start-up, the logins and the run
  DryRun,       // --dry-run FILE: the run with every read and no write; the plan goes to FILE
  Check,        // --check: start-up, the logins and checks that write nothing; status 0 or 1
  ShowHelp,     // --help: the usage text on standard output, status 0
  ShowVersion,  // --version: "brindlesync <version>" on standard output, status 0
  BadUsage,     // anything else: one line on standard error, status 2
};

struct Command {
  Action action = Action::Run;
  // For BadUsage, the argument that was not understood; for DryRun, the plan's file ("-" for
  // standard output).
  std::string argument;
};

// Decides what to do from the arguments after the program name. Reads nothing else.
Command ParseArgs(const std::vector<std::string_view>& args);

// The --help text: what the job does, every setting with its default, the exit statuses.
std::string HelpText();
// "brindlesync 0.1.0\n".
std::string VersionText();
// The one-line complaint about `argument`, ending in a line feed.
std::string UsageErrorText(std::string_view argument);

// Exit status for a command line that was not understood.
inline constexpr int kBadUsageStatus = 2;

}  // namespace brindlesync
