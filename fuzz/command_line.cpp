// The command line, from any argument vector: the input split at its NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/log_escape.hpp"
#include "startup/cli.hpp"

namespace {

using brindlesync::Action;

// The switch has no default, so a compiler can warn when an enumerator is added and not listed. A
// value outside the enumeration falls through to false.
bool IsAction(Action a) {
  switch (a) {
    case Action::Run:
    case Action::DryRun:
    case Action::Check:
    case Action::ShowHelp:
    case Action::ShowVersion:
    case Action::BadUsage:
      return true;
  }
  return false;
}

bool IsOneOf(const std::string& argument, const std::vector<std::string_view>& args) {
  for (std::string_view a : args) {
    if (a == argument) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  std::vector<std::string_view> args;
  // Empty input stands for no arguments at all, the case a run needs; splitting it would give one
  // empty argument instead.
  if (!input.empty()) {
    size_t start = 0;
    for (size_t nul = input.find('\0'); nul != std::string_view::npos;
         nul = input.find('\0', start)) {
      // Empty pieces are kept: "a", NUL, NUL, "b" gives "a", "" and "b", and a trailing NUL gives
      // a last empty argument.
      args.push_back(input.substr(start, nul - start));
      start = nul + 1;
    }
    args.push_back(input.substr(start));
  }

  const brindlesync::Command command = brindlesync::ParseArgs(args);
  // Checked first, since the switch below would let an unknown value pass unnoticed.
  fuzz::Require(IsAction(command.action), "an action outside the enumeration");
  switch (command.action) {
    case Action::Run:
      fuzz::Require(args.empty(), "a run with arguments");
      break;
    case Action::DryRun:
      // The size comes first in the condition, so the indexing never goes past the vector.
      fuzz::Require(args.size() == 2 && args[0] == "--dry-run" && command.argument == args[1] &&
                        !command.argument.empty(),
                    "a dry run from other arguments than --dry-run FILE");
      break;
    case Action::Check:
      fuzz::Require(args.size() == 1 && args[0] == "--check" && command.argument.empty(),
                    "a check from other arguments than --check alone");
      break;
    case Action::ShowHelp:
    case Action::ShowVersion:
      fuzz::Require(args.size() == 1 && command.argument.empty(), "an option with company");
      break;
    case Action::BadUsage: {
      // Compares by content, so an empty complaint passes only if an empty argument was really
      // given.
      fuzz::Require(IsOneOf(command.argument, args), "a complaint about no argument given");
      const std::string text = brindlesync::UsageErrorText(command.argument);
      // Named as every log line names outside text: its control characters escaped.
      std::string shown;
      platform::AppendEscaped(shown, command.argument);
      fuzz::Require(text.ends_with("\n") && text.find(shown) != std::string::npos,
                    "the complaint does not name the argument");
      // The final newline is cut off because it would itself count as a character to escape; the
      // check above has made sure it is there.
      fuzz::Require(platform::FirstToEscape(std::string_view(text).substr(0, text.size() - 1)) ==
                        std::string_view::npos,
                    "the complaint carries a control character");
      break;
    }
  }

  // Any file name, written after --dry-run, comes back as the plan's file.
  for (std::string_view a : args) {
    // Even an argument that looks like an option must be taken as the file here: "--dry-run"
    // followed by "--check" is a dry run of a file named "--check".
    const brindlesync::Command dry = brindlesync::ParseArgs({"--dry-run", a});
    if (a.empty()) {
      fuzz::Require(dry.action == Action::BadUsage, "a dry run without a file accepted");
    } else {
      fuzz::Require(dry.action == Action::DryRun && dry.argument == a,
                    "--dry-run FILE does not give FILE back");
    }
  }
  return 0;
}
