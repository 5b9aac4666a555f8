// RESULTS_FILE, the whole job against the sandbox: one line per record the run decided about,
// with a reason a machine can group when it did not land, and a summary that says what the
// metrics say; written whole at the end of a run that failed too, never by a dry run, and a file
// that cannot be written changes nothing else.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "e2e/demo.hpp"
#include "e2e/fixture.hpp"
#include "e2e/results.hpp"

namespace e2e {
namespace {

struct Ran {
  testsupport::ProcessResult run;
  std::string metrics;
  std::string resultsText;
  Results results;
  mode_t mode = 0;
};

Ran RunWithResults(const std::string& data, const std::map<std::string, std::string>& changes,
                   const std::vector<std::string>& args = {}) {
  Ran out;
  TempDir dir;
  Sandbox sandbox(data);
  if (!sandbox.ready()) return out;
  auto env = sandbox.JobEnv({"--teams", "workflows"});
  env["LOG_LEVEL"] = "warn";
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  env["RESULTS_FILE"] = dir.path() + "/results.jsonl";
  for (const auto& [name, value] : changes) env[name] = value;
  std::vector<std::string> argv = args;
  for (std::string& a : argv) {
    if (a == "{plan}") a = dir.path() + "/plan.jsonl";
  }
  out.run = RunJob(env, argv);
  out.metrics = ReadFile(env["METRICS_FILE"]);
  out.resultsText = ReadFile(env["RESULTS_FILE"]);
  out.results = ParseResults(out.resultsText);
  struct stat info {};
  if (::stat(env["RESULTS_FILE"].c_str(), &info) == 0) out.mode = info.st_mode & 0777;
  return out;
}

std::string Rule(const std::string& endpoint, const std::string& id, const std::string& rest) {
  return R"({"endpoint":")" + endpoint + R"(","id":")" + id + R"(",)" + rest + "}";
}

// One asset refused for itself on both attempts, one organisation the RMM refuses.
std::string RefusedRecords(const TempDir& dir) {
  const std::string faults =
      "[" +
      Rule("sf.upsert", Agent("03"),
           R"("status":400,"body":[{"message":"Serial is required",)"
           R"("errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION"}])") +
      "," + Rule("rmm.company", Org("2"), R"("status":400,"body":"bad company")") + "]";
  return dir.Write("data.json", DemoDataWithFaults(faults));
}

TEST(ResultsTest, EachRecordWithItsResultAndTheReasonOfAFailure) {
  TempDir dir;
  const std::string data = RefusedRecords(dir);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Ran r = RunWithResults(data, mode.settings);
    EXPECT_EQ(r.run.exit_status, 0) << r.run.stdout_text;
    ASSERT_TRUE(r.results.parsed) << r.resultsText;
    EXPECT_EQ(r.mode & 0077, 0u);

    const auto asset = r.results.With("asset", "failed");
    ASSERT_EQ(asset.size(), 1u) << r.resultsText;
    EXPECT_EQ(asset[0].service, "salesforce");
    EXPECT_EQ(asset[0].id, Agent("03"));
    EXPECT_EQ(asset[0].reason, "salesforce:FIELD_CUSTOM_VALIDATION_EXCEPTION");
    EXPECT_TRUE(Contains(asset[0].message, "Serial is required")) << asset[0].message;

    const auto org = r.results.With("organization", "failed");
    ASSERT_EQ(org.size(), 1u) << r.resultsText;
    EXPECT_EQ(org[0].service, "rmm");
    EXPECT_EQ(org[0].id, Org("2"));
    EXPECT_EQ(org[0].reason, "http:400");

    // Every other record went through, without a reason.
    EXPECT_FALSE(r.results.With("asset", "ok").empty());
    EXPECT_FALSE(r.results.With("user", "ok").empty());
    for (const ResultLine& l : r.results.lines) {
      EXPECT_EQ(l.hasReason, l.result != "ok" && l.result != "ok_without_contact") << l.id;
    }
    // In the plan's order: by kind, then Id.
    for (size_t i = 1; i < r.results.lines.size(); ++i) {
      const ResultLine& a = r.results.lines[i - 1];
      const ResultLine& b = r.results.lines[i];
      EXPECT_TRUE(a.kind < b.kind || (a.kind == b.kind && a.id < b.id)) << a.id << " " << b.id;
    }
    ExpectSummaryMatchesMetrics(r.results, r.metrics);
  }
}

// A fatal listing ends the run: the file still says what came of the records decided before.
TEST(ResultsTest, WrittenAtAFatalEnd) {
  TempDir dir;
  const std::string data = dir.Write(
      "data.json", DemoDataWithFaults(
                       "[" + Rule("rmm.agents", Org("3"), R"("status":500,"body":"down")") + "]"));
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const Ran r = RunWithResults(data, mode.settings);
    EXPECT_EQ(r.run.exit_status, 1) << r.run.stdout_text;
    ASSERT_TRUE(r.results.parsed) << r.resultsText;
    EXPECT_FALSE(r.results.With("asset", "ok").empty()) << r.resultsText;
    ExpectSummaryMatchesMetrics(r.results, r.metrics);
  }
}

// The file is the run's record, not its judge: one that cannot be written is an error line, and
// the exit status and the metrics are those of the run. A dry run writes none.
TEST(ResultsTest, AFileThatCannotBeWrittenChangesNothingElse) {
  TempDir dir;
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  env["RESULTS_FILE"] = dir.path() + "/missing/results.jsonl";
  const auto run = RunJob(env);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_TRUE(Contains(run.stdout_text, "[ERRO] ")) << run.stdout_text;
  EXPECT_TRUE(Contains(run.stdout_text, "Failed writing the results file")) << run.stdout_text;
  EXPECT_EQ(MetricSample(ReadFile(env["METRICS_FILE"]), "brindlesync_run_success"), 1);

  const Ran dry = RunWithResults(DemoDataFile(), {}, {"--dry-run", "{plan}"});
  EXPECT_EQ(dry.run.exit_status, 0) << dry.run.stdout_text;
  EXPECT_TRUE(dry.resultsText.empty()) << dry.resultsText;
}

}  // namespace
}  // namespace e2e
