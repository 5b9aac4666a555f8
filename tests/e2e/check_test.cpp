// brindlesync --check, the real binary against the sandbox, one account at a time and in fleet
// mode: each check's failure with its hint, planted in the sandbox's org (a dropped field, a
// read-only one, an ordinary external Id), its allowance, its logins and listings, or the job's
// settings; the exit status; and that the check sent no write of any kind and left no metrics.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"

namespace e2e {
namespace {

// One row of the table that the first test runs in both modes. The sandbox is started with the
// arguments and fault rules, the job with the settings, and each pair in the failures is then
// searched for in what the job printed. The rows are plain data, so a new check is covered by
// adding a row, with no change to the loop.
struct Case {
  std::string what;
  std::vector<std::string> sandboxArgs;
  std::map<std::string, std::string> env;  // over the sandbox's settings with a Workflows URL
  std::string faults = "[]";
  // The FAIL lines expected, each by a part of what is wrong and a part of its hint; none: the
  // check passes with status 0.
  std::vector<std::pair<std::string, std::string>> failures;
};

// A check that cannot run because an earlier one failed still prints a FAIL line, so one planted
// fault may expect several: a dropped Account.Siren__c breaks the account query, and with it the
// listings and the allowance. Each expected line is looked up on its own, so the pairs need not
// follow the order of the output.
std::vector<Case> Cases() {
  // Ends the hints about the org's fields; a row that expects it pins the guide's path and section
  // title as the job prints them.
  const std::string prepare = R"((docs/operations.md, "Preparing the Salesforce org"))";
  return {
      {"a prepared org", {}, {}, "[]", {}},
      {"a dropped field",
       {"--drop-field", "Asset_RMM__c.Serial__c"},
       {},
       "[]",
       {{"salesforce: Asset_RMM__c.Serial__c is missing or not readable by the integration user",
         "grant Read on it in the permission set Brindlesync_Integration " + prepare}}},
      {"a field the account query reads",
       {"--drop-field", "Account.Siren__c"},
       {},
       "[]",
       {{"salesforce: Account.Siren__c is missing or not readable", "Brindlesync_Integration"},
        // The account query fails with it: no account, so neither listing nor allowance.
        {"rmm: the agents and users listings are not checked: the account query returned no "
         "account",
         "make the lines above pass first"},
        {"salesforce: the API allowance is not checked: the account query failed",
         "make the fields above readable"}}},
      {"a read-only field",
       {"--read-only-field", "Asset_RMM__c.Usernames__c"},
       {},
       "[]",
       {{"salesforce: Asset_RMM__c.Usernames__c is not createable and updateable by the "
         "integration user",
         "grant Edit on it in the permission set Brindlesync_Integration " + prepare}}},
      {"an ordinary external Id",
       {"--ordinary-external-id"},
       {},
       "[]",
       {{"salesforce: Asset_RMM__c.ExternalID__c is not an external Id and unique",
         "mark it External ID and Unique in Setup " + prepare}}},
      {"a departure field without departures is no matter",
       {"--drop-field", "Asset_RMM__c.RetiredOn__c"},
       {},
       "[]",
       {}},
      {"a departure field the setting needs",
       {"--drop-field", "Asset_RMM__c.RetiredOn__c"},
       {{"RETIRE_MISSING_ASSETS", "on"}},
       "[]",
       {{"salesforce: Asset_RMM__c.RetiredOn__c is missing or not readable by the integration "
         "user (needed by RETIRE_MISSING_ASSETS=on)",
         "Brindlesync_Integration"}}},
      {"a serial field the setting needs",
       {"--read-only-field", "Asset_RMM__c.PreviousAgentIDs__c"},
       {{"MATCH_BY_SERIAL", "on"}},
       "[]",
       {{"salesforce: Asset_RMM__c.PreviousAgentIDs__c is not createable and updateable by the "
         "integration user (needed by MATCH_BY_SERIAL=on)",
         "grant Edit"}}},
      {"an allowance a run would cross",
       {"--api-used", "99990"},
       {{"SALESFORCE_API_RESERVE", "5"}},
       "[]",
       {{"requests left, SALESFORCE_API_RESERVE 5, a run costs about",
         R"(README, "The org's API allowance")"}}},
      {"a classic Teams message",
       {},
       {{"TEAMS_FORMAT", ""}},
       "[]",
       {{"would go as a classic connector message (TEAMS_FORMAT=classic), which Microsoft retires",
         "set TEAMS_FORMAT=workflows"}}},
      {"a refused Salesforce login",
       {},
       {{"SALESFORCE_PWD", "wrong"}},
       "[]",
       {{"salesforce: login failed: Failed login to salesforce", "check SALESFORCE_AUTH"},
        {"salesforce: the fields and the API allowance are not checked: the login failed",
         "make the Salesforce login work first"},
        {"rmm: the agents and users listings are not checked: no account was read",
         "make the lines above pass first"}}},
      {"a refused RMM login",
       {},
       {{"RMM_PASSWORD", "wrong"}},
       "[]",
       {{"rmm: login failed: bad status code", "check RMM_URL, RMM_USERNAME and RMM_PASSWORD"},
        {"rmm: the agents and users listings are not checked: the RMM login failed", ""}}},
      {"a users listing that is no list",
       {},
       {},
       R"([{"endpoint":"rmm.users.list","status":200,"body":{"users":[]}}])",
       {{"rmm: the users of organisation 0015E00001Dm001QAK could not be listed or do not decode "
         "as a list",
         "check RMM_URL"}}},
      {"an agents listing that is no list",
       {},
       {},
       R"([{"endpoint":"rmm.agents","status":200,"content_type":"text/html","body":"<html>x</html>"}])",
       {{"rmm: the agents of organisation 0015E00001Dm001QAK do not decode as a list",
         "check RMM_URL"}}},
      {"every refused setting, not only the first",
       {},
       {{"DEPARTURE_MAX_PERCENT", "101"}, {"RETRY_BUDGET_S", "soon"}, {"PROGRESS_BAR", "maybe"}},
       "[]",
       {{"settings: La variable d'environnement 'RETRY_BUDGET_S' n'est pas correctement",
         R"(README, "Configuration")"},
        {"settings: La variable d'environnement 'PROGRESS_BAR' n'est pas correctement", "README"},
        {"settings: La variable d'environnement 'DEPARTURE_MAX_PERCENT' n'est pas correctement",
         "README"}}},
  };
}

// The FAIL line holding `what`, or "".
std::string FailLine(const std::string& out, const std::string& what) {
  // Start is the first character of the line being looked at. With "ok   a\nFAIL b\n" it goes 0,
  // 7, 14, and 14 is the size, which ends the loop.
  std::size_t start = 0;
  while (start < out.size()) {
    // On a last line without a newline this is npos, and substr then takes the rest of the text.
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    // The prefix is required so that an "ok" line with the same words is not taken for a failure.
    if (line.starts_with("FAIL ") && Contains(line, what)) return line;
    // Without this, npos + 1 would wrap to 0 and the search would start over without end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Whether every request the sandbox received was a read or a login.
void ExpectNoWrite(const State& state) {
  // The strings read below are views into the parsed state, which the caller keeps alive during
  // the call.
  simdjson::dom::array received;
  ASSERT_EQ(state.root["received"].get(received), simdjson::SUCCESS);
  // With no request at all the loop below would pass without having checked anything.
  EXPECT_GT(received.size(), 0u);
  for (simdjson::dom::element r : received) {
    std::string_view method;
    std::string_view endpoint;
    // Either read gives a non-zero error code when the field is absent or not a string.
    ASSERT_FALSE(r["method"].get(method) || r["endpoint"].get(endpoint));
    // Logins are sent by POST but change no record, so they are told apart by endpoint; a POST
    // anywhere else, or a PUT, PATCH or DELETE even here, counts as a write.
    const bool login = endpoint == "sf.login" || endpoint == "rmm.login" || endpoint == "sf.token";
    EXPECT_TRUE(method == "GET" || (method == "POST" && login)) << method << " " << endpoint;
  }
  EXPECT_EQ(state.Size("/organizations"), 0u);  // none written
  EXPECT_FALSE(Contains(state.Json("/teams"), "Résumé"));
}

// Each pair of mode and case gets its own folder and sandbox, so the requests and files examined
// come from one run only. A failed ASSERT ends the whole test, the remaining cases included, while
// a failed EXPECT lets them go on.
TEST(CheckTest, EachFailureWithItsHintTheStatusAndNoWriteInBothModes) {
  for (const Mode& mode : kModes) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.what);
      // Declared before the sandbox, hence destroyed after it: the data file outlasts its reader.
      TempDir dir;
      Sandbox sandbox(dir.Write("data.json", DemoDataWithFaults(c.faults)), c.sandboxArgs);
      ASSERT_TRUE(sandbox.ready());
      auto env = sandbox.JobEnv({"--teams", "workflows"});
      env["LOG_LEVEL"] = "info";
      env["METRICS_FILE"] = dir.path() + "/metrics.prom";
      // Applied last, so that a case can replace what was set above, as the empty TEAMS_FORMAT
      // does. Where a case and a mode set the same name, With() lets the mode win.
      for (const auto& [name, value] : With(mode, c.env)) env[name] = value;
      const testsupport::ProcessResult run = RunJob(env, {"--check"});
      EXPECT_EQ(run.exit_status, c.failures.empty() ? 0 : 1) << run.stdout_text << run.stderr_text;
      // One line per check, each "ok" or "FAIL"; the log lines went to standard error.
      EXPECT_FALSE(run.stdout_text.empty());
      std::size_t start = 0;
      while (start < run.stdout_text.size()) {
        const std::string line =
            run.stdout_text.substr(start, run.stdout_text.find('\n', start) - start);
        // Both prefixes are five characters wide, "ok" being padded with three spaces. A blank or
        // stray log line on standard output fails here.
        EXPECT_TRUE(line.starts_with("ok   ") || line.starts_with("FAIL ")) << line;
        // The 1 steps over the newline; after a last line without one, start lands past the size
        // and the loop still ends.
        start += line.size() + 1;
      }
      EXPECT_TRUE(Contains(run.stderr_text, "open .env"));
      for (const auto& [what, hint] : c.failures) {
        const std::string line = FailLine(run.stdout_text, what);
        EXPECT_FALSE(line.empty()) << "no FAIL line for: " << what << "\n" << run.stdout_text;
        // The bytes are a long dash in UTF-8, which sets the hint apart from what is wrong. Both
        // must be on the same line, so a hint printed under another failure does not count.
        EXPECT_TRUE(Contains(line, " \xE2\x80\x94 ") && Contains(line, hint)) << line;
      }
      if (c.failures.empty()) {
        EXPECT_FALSE(Contains(run.stdout_text, "FAIL ")) << run.stdout_text;
      }
      // The path lies in this run's fresh folder, so any content would have been written by the
      // check.
      EXPECT_TRUE(ReadFile(env["METRICS_FILE"]).empty());
      // Fetched once the job has ended, so that its last requests are included.
      auto state = sandbox.FetchState();
      ASSERT_TRUE(state && state->ok);
      ExpectNoWrite(*state);
    }
  }
}

// The table's passing rows only show that nothing failed; this pins the wording of the "ok" lines,
// and so that those checks really ran.
TEST(CheckTest, APreparedOrgIsCheckedFieldByField) {
  TempDir dir;
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv({"--teams", "workflows"});
  const testsupport::ProcessResult run = RunJob(env, {"--check"});
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  for (const char* line :
       {"ok   settings: every setting read is valid\n", "ok   rmm: login\n",
        "ok   salesforce: login\n", "ok   salesforce: Account.BillingAddress readable\n",
        "ok   salesforce: Contact.Statut_du_contact__c readable\n",
        "ok   salesforce: Asset_RMM__c.Serial__c readable, createable and updateable\n",
        "ok   salesforce: Asset_RMM__c.ExternalID__c is an external Id and unique\n",
        "ok   rmm: the agents of organisation 0015E00001Dm001QAK decode as a list (6)\n"}) {
    // The newline ending each expected text matters: "readable" alone would also match a line
    // going on with ", createable and updateable". The 6 is the number of agents the demo data
    // gives its first account.
    EXPECT_TRUE(Contains(run.stdout_text, line)) << line << run.stdout_text;
  }
  // The address is named by scheme and host only: its path is the webhook's credential.
  EXPECT_TRUE(Contains(run.stdout_text, "ok   teams: " + sandbox.url() +
                                            " takes the report as a Workflows Adaptive Card\n"));
  // The line above could be right while another one printed the full address, so the whole output
  // is searched for it.
  EXPECT_FALSE(Contains(run.stdout_text, env["TEAMS_URL"]));
  // Without the settings that need them, the departure and serial fields are not checked.
  EXPECT_FALSE(Contains(run.stdout_text, "Retired__c"));
  EXPECT_FALSE(Contains(run.stdout_text, "PreviousAgentIDs__c"));
}

}  // namespace
}  // namespace e2e
