// HONOUR_EXCLUSIONS, the whole job against the sandbox, in both modes: an account an operator
// excluded gets no request at all (its RMM organisation may not even exist), an excluded asset
// record keeps what the operator typed and is neither retired nor re-keyed, both are counted, and
// clearing a flag, or the setting off, brings the records back.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"
#include "e2e/results.hpp"

namespace e2e {
namespace {

// An Asset_RMM__c record the org holds before the run.
std::string Seeded(const std::string& id, const std::string& account, const std::string& name,
                   bool excluded) {
  return R"({"ExternalID__c":")" + id + R"(","Compte__c":")" + account + R"(","Name":")" + name +
         R"(","Retired__c":false,"Sync_Excluded__c":)" + (excluded ? "true" : "false") + "}";
}

// The demo data where account Dm004 is excluded (when `flags`) and has no RMM organisation, and
// the org holds: agent 01's record, excluded and renamed by hand; a lab computer of Dm001 no
// organisation lists, excluded; a computer of Dm004 no organisation lists.
std::string Data(const TempDir& dir, bool flags) {
  // Its RMM organisation does not exist: without the exclusion its listing fails.
  std::string text = DemoDataWithFaults(R"([{"endpoint":"rmm.agents","id":")" + Org("4") +
                                        R"(","status":404,"body":"no such company"}])");
  const std::string account = "\"Id\": \"" + Org("4") + "\"";
  size_t at = text.find(account);
  if (at == std::string::npos) at = text.find("\"Id\":\"" + Org("4") + "\"");
  EXPECT_NE(at, std::string::npos);
  if (flags) text.insert(at, "\"RMM_Sync_Excluded__c\": true, ");
  const std::vector<std::string> assets = {
      Seeded(Agent("01"), Org("1"), "typed by hand", flags),
      Seeded("lab-1", Org("1"), "lab bench", flags),
      Seeded("gone-4", Org("4"), "seeded", false),
  };
  std::string list;
  for (const std::string& a : assets) list += (list.empty() ? "" : ",") + a;
  text.insert(text.rfind('}'), ",\"assets\":[" + list + "]");
  return dir.Write(flags ? "flags.json" : "cleared.json", text);
}

struct Ran {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
  std::string metrics;
  Results results;
};

Ran RunOn(const std::string& data, const Mode& mode, std::map<std::string, std::string> more) {
  Ran out;
  TempDir dir;
  Sandbox sandbox(data);
  if (!sandbox.ready()) return out;
  auto env = sandbox.JobEnv({"--teams", "workflows"});
  env["LOG_LEVEL"] = "info";
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  env["RESULTS_FILE"] = dir.path() + "/results.jsonl";
  for (const auto& [name, value] : With(mode, kDepartures)) env[name] = value;
  for (const auto& [name, value] : more) env[name] = value;
  out.run = RunJob(env);
  out.state = sandbox.FetchState();
  out.metrics = ReadFile(env["METRICS_FILE"]);
  out.results = ParseResults(ReadFile(env["RESULTS_FILE"]));
  return out;
}

const std::map<std::string, std::string> kOn = {{"HONOUR_EXCLUSIONS", "on"}};

TEST(ExclusionsTest, AnExcludedAccountGetsNoRequestAtAll) {
  TempDir dir;
  const std::string data = Data(dir, true);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Ran r = RunOn(data, mode, kOn);
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.run.exit_status, 0) << r.run.stdout_text;
    for (const char* endpoint :
         {"rmm.agents", "rmm.users.list", "rmm.company", "rmm.users.write", "sf.query"}) {
      EXPECT_FALSE(r.state->Received(endpoint, Org("4"))) << endpoint;
    }
    // Its computer in service stays so.
    EXPECT_EQ(r.state->Json("/assets/gone-4/fields/Retired__c"), "false");
    const std::string line = "Account '" + Org("4") +
                             "' is excluded (RMM_Sync_Excluded__c): no request is sent for it in "
                             "this run";
    const size_t first = r.run.stdout_text.find(line);
    EXPECT_NE(first, std::string::npos) << r.run.stdout_text;
    EXPECT_EQ(r.run.stdout_text.find(line, first + 1), std::string::npos) << "named once";
    EXPECT_EQ(MetricSample(r.metrics, R"(brindlesync_last_run_excluded{kind="account"})"), 1);
    const auto excluded = r.results.With("organization", "excluded");
    ASSERT_EQ(excluded.size(), 1u);
    EXPECT_EQ(excluded[0].id, Org("4"));
  }
}

TEST(ExclusionsTest, AnExcludedAssetKeepsWhatTheOperatorTyped) {
  TempDir dir;
  const std::string data = Data(dir, true);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Ran r = RunOn(data, mode, kOn);
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.run.exit_status, 0) << r.run.stdout_text;
    EXPECT_EQ(r.state->Text("/assets/" + Agent("01") + "/fields/Name"), "typed by hand");
    EXPECT_EQ(r.state->Json("/assets/lab-1/fields/Retired__c"), "false");
    // The other agents of the account are written.
    EXPECT_NE(r.state->Text("/assets/" + Agent("02") + "/fields/Name"), "<missing>");
    EXPECT_EQ(MetricSample(r.metrics, R"(brindlesync_last_run_excluded{kind="asset"})"), 2);
    const auto excluded = r.results.With("asset", "excluded");
    ASSERT_EQ(excluded.size(), 2u) << r.results.lines.size();
    ExpectSummaryMatchesMetrics(r.results, r.metrics);
  }
}

// The dry run's summary counts what the run would leave alone.
TEST(ExclusionsTest, TheDryRunCountsTheExclusions) {
  TempDir dir;
  Sandbox sandbox(Data(dir, true));
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["HONOUR_EXCLUSIONS"] = "on";
  const std::string plan = dir.path() + "/plan.jsonl";
  const auto run = RunJob(env, {"--dry-run", plan});
  EXPECT_EQ(run.exit_status, 0) << run.stdout_text;
  const std::string text = ReadFile(plan);
  EXPECT_TRUE(Contains(text, R"("excluded":{"accounts":1,"assets":2})")) << text;
  EXPECT_FALSE(Contains(text, R"("kind":"asset","id":")" + Agent("01")))
      << "the excluded record is not planned";
  EXPECT_TRUE(Contains(text, R"("kind":"asset","id":")" + Agent("02"))) << text;
}

// The flags cleared, or the setting off: the run is the one it always was.
TEST(ExclusionsTest, ClearingTheFlagsOrTheSettingBringsTheRecordsBack) {
  TempDir dir;
  const std::string cleared = Data(dir, false);
  const std::string flagged = Data(dir, true);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    for (const auto& [what, data, more] :
         std::vector<std::tuple<std::string, std::string, std::map<std::string, std::string>>>{
             {"flags cleared", cleared, kOn}, {"setting off", flagged, {}}}) {
      SCOPED_TRACE(what);
      const Ran r = RunOn(data, mode, more);
      ASSERT_TRUE(r.state);
      // Dm004's organisation does not exist in the RMM: its listing fails the run.
      EXPECT_EQ(r.run.exit_status, 1) << r.run.stdout_text;
      EXPECT_TRUE(r.state->Received("rmm.agents", Org("4")));
      EXPECT_NE(r.state->Text("/assets/" + Agent("01") + "/fields/Name"), "typed by hand");
      EXPECT_FALSE(Contains(r.run.stdout_text, "is excluded"));
      EXPECT_EQ(MetricSample(r.metrics, R"(brindlesync_last_run_excluded{kind="account"})"),
                more.empty() ? -1 : 0);
      // Off, the flags are not even read.
      EXPECT_EQ(r.state->Received("sf.query", "Sync_Excluded"), !more.empty());
    }
  }
}

}  // namespace
}  // namespace e2e
