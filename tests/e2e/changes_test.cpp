// Writing only what changed (WRITE_CHANGES_ONLY=on), the whole job against the sandbox, one
// account at a time and in fleet mode: a second run over the same data sends no asset and no user
// write, a record edited in Salesforce is written back and only it, and an account whose assets
// could not be read has them all written.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"

namespace e2e {
namespace {

const std::map<std::string, std::string> kChangesOnly = {{"WRITE_CHANGES_ONLY", "on"}};

// Requests per endpoint, to take the difference over one run.
std::map<std::string, std::int64_t> Counts(const State& state) {
  std::map<std::string, std::int64_t> out;
  for (const char* endpoint : {"sf.upsert", "sf.query", "sf.query.next", "sf.login", "sf.token",
                               "rmm.users.write", "rmm.company"}) {
    out[endpoint] = state.Requests(endpoint);
  }
  return out;
}

struct RunOutcome {
  testsupport::ProcessResult process;
  std::string metrics;
  std::map<std::string, std::int64_t> sent;  // requests of this run, per endpoint
  std::unique_ptr<State> state;
};

// Runs the job against the sandbox with `settings`, counting the requests of this run alone.
RunOutcome RunAgainst(const Sandbox& sandbox, const TempDir& dir,
                      const std::map<std::string, std::string>& settings) {
  RunOutcome out;
  const auto before = sandbox.FetchState();
  auto env = sandbox.JobEnv({"--teams", "workflows"});
  env["LOG_LEVEL"] = "warn";
  env["TZ"] = "UTC";
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  for (const auto& [name, value] : settings) env[name] = value;
  out.process = RunJob(env);
  out.metrics = ReadFile(env["METRICS_FILE"]);
  out.state = sandbox.FetchState();
  if (before && out.state) {
    const auto was = Counts(*before);
    for (const auto& [endpoint, count] : Counts(*out.state)) {
      out.sent[endpoint] = count - was.at(endpoint);
    }
  }
  return out;
}

double Writes(const std::string& metrics, const std::string& kind, const std::string& result) {
  return MetricSample(
      metrics, "brindlesync_last_run_writes{kind=\"" + kind + "\",result=\"" + result + "\"}");
}

std::map<std::string, std::string> Settings(const Mode& mode,
                                            std::map<std::string, std::string> more) {
  for (const auto& [name, value] : kChangesOnly) more[name] = value;
  return With(mode, std::move(more));
}

TEST(ChangesOnlyTest, ASecondRunOverTheSameDataWritesNoAssetAndNoUser) {
  for (const auto& departures : {std::map<std::string, std::string>{}, kDepartures}) {
    for (const Mode& mode : kModes) {
      SCOPED_TRACE(std::string(mode.name) + (departures.empty() ? "" : ", departures on"));
      TempDir dir;
      Sandbox sandbox(DemoDataFile());
      ASSERT_TRUE(sandbox.ready());
      const RunOutcome first = RunAgainst(sandbox, dir, Settings(mode, departures));
      ASSERT_EQ(first.process.exit_status, 0) << first.process.stdout_text;
      EXPECT_GT(Writes(first.metrics, "asset", "ok"), 0);
      const RunOutcome second = RunAgainst(sandbox, dir, Settings(mode, departures));
      ASSERT_EQ(second.process.exit_status, 0) << second.process.stdout_text;
      // Only the computer whose contact the org refuses: its record holds no contact, and each
      // run sends it with the contact first, as the run always did (its two attempts).
      const double withoutContact = Writes(first.metrics, "asset", "ok_without_contact");
      EXPECT_EQ(Writes(second.metrics, "asset", "ok_without_contact"), withoutContact);
      EXPECT_LE(second.sent.at("sf.upsert"), 2 * withoutContact);
      EXPECT_EQ(second.sent.at("rmm.users.write"), 0);
      // Organisations cannot be read back: written every run.
      EXPECT_EQ(second.sent.at("rmm.company"), first.sent.at("rmm.company"));
      // The reads alone: the accounts, the contacts and the assets, with their pages; no second
      // read of the records for the retirements.
      EXPECT_LE(second.sent.at("sf.query"), first.sent.at("sf.query"));
      EXPECT_FALSE(second.state->Received("sf.query", "Retired__c+%3D+false") ||
                   second.state->Received("sf.query", "Retired__c%20%3D%20false"));
      EXPECT_EQ(Writes(second.metrics, "asset", "ok"), 0);
      EXPECT_EQ(Writes(second.metrics, "asset", "failed"), 0);
      EXPECT_EQ(Writes(second.metrics, "asset", "unchanged"), Writes(first.metrics, "asset", "ok"));
      EXPECT_EQ(Writes(second.metrics, "user", "unchanged"), Writes(first.metrics, "user", "ok"));
      EXPECT_EQ(Writes(second.metrics, "user", "ok"), 0);
      EXPECT_EQ(Writes(second.metrics, "organization", "unchanged"), 0);
      EXPECT_TRUE(Contains(second.state->Text("/teams_messages/1/body"), R"("title":"Unchanged")"))
          << second.state->Text("/teams_messages/1/body");
    }
  }
}

// A dry run after a real one plans only the writes it would send, and its summary says what it
// leaves unchanged.
TEST(ChangesOnlyTest, ADryRunPlansOnlyWhatChangedAndCountsTheRest) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    TempDir dir;
    Sandbox sandbox(DemoDataFile());
    ASSERT_TRUE(sandbox.ready());
    const RunOutcome first = RunAgainst(sandbox, dir, Settings(mode, {}));
    ASSERT_EQ(first.process.exit_status, 0);
    auto env = sandbox.JobEnv({"--teams", "workflows"});
    env["LOG_LEVEL"] = "warn";
    for (const auto& [name, value] : Settings(mode, {})) env[name] = value;
    const std::string plan = dir.path() + "/plan.jsonl";
    const auto dry = RunJob(env, {"--dry-run", plan});
    ASSERT_EQ(dry.exit_status, 0) << dry.stdout_text;
    const std::string text = ReadFile(plan);
    // The computer whose contact the org refuses is the one asset planned.
    EXPECT_TRUE(Contains(text, R"("assets":1,)")) << text;
    EXPECT_TRUE(Contains(text, R"("users":0,)")) << text;
    EXPECT_TRUE(Contains(text, R"(,"unchanged":{"organizations":0,"users":)")) << text;
    EXPECT_TRUE(Contains(text, R"(,"assets":23}}})")) << text;
  }
}

// Off, nothing of it: no unchanged samples, no query of the assets.
TEST(ChangesOnlyTest, OffByDefault) {
  TempDir dir;
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  const RunOutcome run = RunAgainst(sandbox, dir, {});
  ASSERT_EQ(run.process.exit_status, 0);
  EXPECT_EQ(run.metrics.find("result=\"unchanged\""), std::string::npos);
  EXPECT_FALSE(run.state->Received("sf.query", "Asset_RMM__c"));
  EXPECT_FALSE(Contains(run.state->Text("/teams_messages/0/body"), "Unchanged"));
}

// The org as a first run left it, with one record edited by hand: only that record is written,
// back to the job's values.
TEST(ChangesOnlyTest, ARecordEditedInSalesforceIsWrittenBackAndOnlyIt) {
  TempDir dir;
  std::string seeded;
  {
    Sandbox sandbox(DemoDataFile());
    ASSERT_TRUE(sandbox.ready());
    ASSERT_EQ(RunAgainst(sandbox, dir, kChangesOnly).process.exit_status, 0);
    const auto state = sandbox.FetchState();
    ASSERT_TRUE(state);
    for (auto [id, fields] : state->Entries("assets", "fields")) {
      if (id == Agent("01")) fields = Replace(fields, R"("Name":")", R"("Name":"edited )");
      seeded +=
          (seeded.empty() ? "" : ",") + ("{\"ExternalID__c\":\"" + id + "\"," + fields.substr(1));
    }
  }
  std::string text = ReadFile(DemoDataFile());
  text.insert(text.rfind('}'), ",\"assets\":[" + seeded + "]");
  const std::string data = dir.Write("seeded.json", text);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    Sandbox sandbox(data);
    ASSERT_TRUE(sandbox.ready());
    const RunOutcome run = RunAgainst(sandbox, dir, Settings(mode, {}));
    ASSERT_EQ(run.process.exit_status, 0) << run.process.stdout_text;
    EXPECT_EQ(Writes(run.metrics, "asset", "ok"), 1);
    EXPECT_EQ(run.state->Json("/assets/" + Agent("01") + "/writes"), "1");
    EXPECT_EQ(run.state->Json("/assets/" + Agent("02") + "/writes"), "0");
    EXPECT_FALSE(Contains(run.state->Text("/assets/" + Agent("01") + "/fields/Name"), "edited"));
  }
}

// One at a time, the query of an account's assets refused: that account's assets are all written,
// with a warning, and the other accounts' are not.
TEST(ChangesOnlyTest, AnAccountWhoseAssetsCouldNotBeReadHasThemAllWritten) {
  TempDir dir;
  const std::string data = dir.Write(
      "data.json",
      DemoDataWithFaults(
          R"([{"endpoint":"sf.query","id":")" + Org("1") +
          R"(","status":500,"after":2,"times":1,"body":[{"message":"boom","errorCode":"UNKNOWN_EXCEPTION"}]}])"));
  Sandbox sandbox(data);
  ASSERT_TRUE(sandbox.ready());
  // The first run reads Org 1's assets once and its contacts once: the fault waits for the second
  // run's read of its assets.
  const RunOutcome first = RunAgainst(sandbox, dir, kChangesOnly);
  ASSERT_EQ(first.process.exit_status, 0) << first.process.stdout_text;
  const RunOutcome second = RunAgainst(sandbox, dir, kChangesOnly);
  EXPECT_EQ(second.process.exit_status, 0) << second.process.stdout_text;
  EXPECT_TRUE(
      Contains(second.process.stdout_text, "The assets of '" + Org("1") + "' could not be read"))
      << second.process.stdout_text;
  // Dm001's six computers, one of them without its contact.
  EXPECT_EQ(
      Writes(second.metrics, "asset", "ok") + Writes(second.metrics, "asset", "ok_without_contact"),
      6);
  EXPECT_EQ(second.state->Json("/assets/" + Agent("01") + "/writes"), "2");
  EXPECT_EQ(second.state->Json("/assets/" + Agent("07") + "/writes"), "1");
}

}  // namespace
}  // namespace e2e
