// The command line is decided by a pure function; the texts it prints are checked here too.

#include "startup/cli.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using brindlesync::Action;
using brindlesync::ParseArgs;

// Each row gives the arguments without the program's name, so the empty list is a plain run. For
// bad usage, `argument` is the one to blame: the first that is out of place, so "--check --dry-run
// p" blames "--dry-run" and not "p".
TEST(ParseArgs, DecidesTheAction) {
  struct Case {
    std::vector<std::string_view> args;
    Action action;
    std::string argument;
  };
  // Options match exactly and in full: "-h" and "--HELP" are refused. "--dry-run" takes one file
  // name, and a missing or empty one blames the option itself, since there is no other text to
  // show. A single empty argument is bad usage, not a plain run; both carry an empty `argument`,
  // so only the action tells them apart.
  const std::vector<Case> cases = {
      {{}, Action::Run, ""},
      {{"--help"}, Action::ShowHelp, ""},
      {{"--version"}, Action::ShowVersion, ""},
      {{"-h"}, Action::BadUsage, "-h"},
      {{"--HELP"}, Action::BadUsage, "--HELP"},
      {{"run"}, Action::BadUsage, "run"},
      {{""}, Action::BadUsage, ""},
      {{"--help", "--version"}, Action::BadUsage, "--version"},
      {{"--version", "x"}, Action::BadUsage, "x"},
      {{"x", "--help"}, Action::BadUsage, "x"},
      {{"--dry-run", "plan.jsonl"}, Action::DryRun, "plan.jsonl"},
      {{"--dry-run", "-"}, Action::DryRun, "-"},
      {{"--dry-run"}, Action::BadUsage, "--dry-run"},
      {{"--dry-run", ""}, Action::BadUsage, "--dry-run"},
      {{"--dry-run", "a", "b"}, Action::BadUsage, "b"},
      {{"plan", "--dry-run"}, Action::BadUsage, "plan"},
      {{"--check"}, Action::Check, ""},
      {{"--check", "now"}, Action::BadUsage, "now"},
      {{"--check", "--dry-run", "p"}, Action::BadUsage, "--dry-run"},
      {{"--CHECK"}, Action::BadUsage, "--CHECK"},
  };
  for (const Case& c : cases) {
    const brindlesync::Command command = ParseArgs(c.args);
    // Brackets keep empty arguments visible in a failure message: no arguments print nothing, one
    // empty argument prints "[]".
    std::string shown;
    for (auto a : c.args) shown += "[" + std::string(a) + "]";
    EXPECT_EQ(command.action, c.action) << shown;
    EXPECT_EQ(command.argument, c.argument) << shown;
  }
}

// Looks for each name anywhere in the text, so a new setting needs its name added to this list;
// where a name stands on its line is checked by the next test.
TEST(HelpText, NamesEverySettingAndExitStatus) {
  const std::string help = brindlesync::HelpText();
  // The check, its usage line and its exit statuses.
  for (const char* part :
       {"brindlesync --check", "--check: every\n     check passed", "--check: a check failed"}) {
    // The second part spans a line break and five spaces of indent, so wrapping that sentence
    // elsewhere in the help fails here even if its words stay the same.
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  for (const char* name : {"LOG_LEVEL",
                           "SALESFORCE_USER",
                           "SALESFORCE_PWD",
                           "SALESFORCE_SECURITY_TOKEN",
                           "SALESFORCE_CLIENT_ID",
                           "RMM_USERNAME",
                           "RMM_PASSWORD",
                           "RMM_URL",
                           "TEAMS_URL",
                           "SALESFORCE_LOGIN_URL",
                           "SALESFORCE_AUTH",
                           "SALESFORCE_CLIENT_SECRET",
                           "SALESFORCE_JWT_KEY_FILE",
                           "SALESFORCE_JWT_AUDIENCE",
                           "TEAMS_FORMAT",
                           "PROGRESS_BAR",
                           "SSL_CERT_FILE",
                           "SSL_CERT_DIR",
                           "https_proxy",
                           "no_proxy",
                           "(default: debug)",
                           "(default: default)",
                           "(default: https://login.salesforce.com)",
                           "SYNC_CONCURRENCY",
                           "SALESFORCE_BATCH_SIZE",
                           "MAX_ANSWER_MB",
                           "METRICS_FILE",
                           "METRICS_PUSHGATEWAY_URL",
                           "METRICS_INSTANCE",
                           "RUN_INTERVAL",
                           "SALESFORCE_API_RESERVE",
                           "NAME_FILE",
                           "$CREDENTIALS_DIRECTORY",
                           "RETIRE_MISSING_ASSETS",
                           "DISABLE_DEPARTED_USERS",
                           "DEPARTURE_MAX_PERCENT",
                           "FAIL_WRITES_PERCENT",
                           "asset_retirement",
                           "user_disable",
                           "Exit status",
                           "--help",
                           "--version",
                           "--dry-run FILE"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  EXPECT_TRUE(help.starts_with("Usage: brindlesync"));
  EXPECT_TRUE(help.ends_with("\n"));
}

// Each setting opens a line of its own, its text beside it in the column of the others: the
// table reads as a table (a reflow of the text as code would put names mid-line).
TEST(HelpText, EachSettingOpensALineOfTheTable) {
  const std::string help = brindlesync::HelpText();
  // The element type is std::string, not auto, because the loop body needs size() and joins the
  // name to a literal with +.
  for (const std::string name : {"LOG_LEVEL",
                                 "SALESFORCE_USER",
                                 "SALESFORCE_API_VERSION",
                                 "REPORT_NAME",
                                 "TEAMS_REPORT",
                                 "TEAMS_FORMAT",
                                 "SYNC_CONCURRENCY",
                                 "SALESFORCE_BATCH_SIZE",
                                 "RETRY_BUDGET_S",
                                 "REQUEST_TIMEOUT_S",
                                 "WRITE_CHANGES_ONLY",
                                 "MATCH_BY_SERIAL",
                                 "RETIRE_MISSING_ASSETS",
                                 "MAX_ANSWER_MB",
                                 "METRICS_FILE",
                                 "METRICS_PUSHGATEWAY_URL",
                                 "METRICS_INSTANCE",
                                 "RUN_INTERVAL",
                                 "SALESFORCE_API_RESERVE",
                                 "FAIL_WRITES_PERCENT",
                                 "LOG_FORMAT",
                                 "PROGRESS_BAR"}) {
    // Two spaces of indent, then the name padded to 27 characters, so its text starts no further
    // left than the 30th column: LOG_LEVEL (9) gets 18 spaces, METRICS_PUSHGATEWAY_URL (23) gets
    // 4. The leading line break is what rejects a name in mid-line. A name longer than 27 would
    // make the unsigned subtraction wrap round and the string constructor throw, so such a name
    // needs a wider column here and in the help.
    const std::string line = "\n  " + name + std::string(27 - name.size(), ' ');
    EXPECT_NE(help.find(line), std::string::npos) << name;
  }
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // getline drops the line break, so the limit of 100 is for the text alone. It counts bytes: a
    // character outside ASCII takes more than one.
    EXPECT_LE(line.size(), 100u) << line;
  }
}

TEST(VersionText, IsNameAndVersion) {
  // Compares the whole text, so an extra word or a missing final line break fails. The expected
  // value is built from the same macro, so a new version number needs no change here.
  EXPECT_EQ(brindlesync::VersionText(), std::string("brindlesync ") + BRINDLESYNC_VERSION + "\n");
}

TEST(UsageErrorText, IsOneLineNamingTheArgument) {
  const std::string text = brindlesync::UsageErrorText("--bogus");
  EXPECT_NE(text.find("'--bogus'"), std::string::npos);
  // The first line break must also be the last character, which rules out both a second line and a
  // missing ending: without one, find gives npos. An empty text would pass here, because size() -
  // 1 wraps round to npos too, but it fails the check for the quoted argument above.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace
