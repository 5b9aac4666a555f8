// The org's API allowance, as the sandbox's Salesforce spends it and tells it on every REST
// answer: the figures in the metrics, the warning at 80 %, the reserve that holds the writes back
// and a spent allowance (REQUEST_LIMIT_EXCEEDED) that holds every request back, in both modes.
// After the hold, the sandbox receives no Salesforce request the hold concerns.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/fixture.hpp"
#include "e2e/results.hpp"

namespace e2e {
namespace {

const std::map<std::string, std::string> kOneAtATime = {};
const std::map<std::string, std::string> kFleet = {{"SYNC_CONCURRENCY", "1"},
                                                   {"SALESFORCE_BATCH_SIZE", "200"}};

constexpr char kNearLimit[] = "The org's Salesforce API use has reached ";
constexpr char kBelowReserve[] = "fewer than SALESFORCE_API_RESERVE";
constexpr char kSpent[] =
    "Salesforce refused a request with REQUEST_LIMIT_EXCEEDED: the org's API allowance is spent; "
    "no further Salesforce request is sent in this run";

constexpr char kLimitExceeded[] =
    R"([{"endpoint":"sf.upsert","status":403,"times":1,"body":[{"message":"TotalRequests Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"}]}])";

struct Outcome {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
  std::string metrics;
  std::string results;  // RESULTS_FILE
};

// The lines of the run's standard output that hold `part`.
std::vector<std::string> LinesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The Salesforce REST requests the sandbox received, in order: their methods.
std::vector<std::string> RestMethods(const State& state) {
  std::vector<std::string> out;
  simdjson::dom::array received;
  if (state.root["received"].get(received) != simdjson::SUCCESS) return out;
  for (simdjson::dom::element request : received) {
    std::string_view endpoint, method;
    if (request["endpoint"].get(endpoint) != simdjson::SUCCESS ||
        request["method"].get(method) != simdjson::SUCCESS) {
      continue;
    }
    if (endpoint.starts_with("sf.query") || (endpoint.starts_with("sf.") && method == "PATCH")) {
      out.emplace_back(method);
    }
  }
  return out;
}

std::int64_t Api(const State& state, const std::string& member) {
  std::int64_t n = -1;
  if (state.root["salesforce_api"][member].get(n) != simdjson::SUCCESS) return -1;
  return n;
}

double Writes(const std::string& metrics, const std::string& kind, const std::string& result) {
  return MetricSample(
      metrics, "brindlesync_last_run_writes{kind=\"" + kind + "\",result=\"" + result + "\"}");
}

class AllowanceTest : public ::testing::Test {
 protected:
  // One run of the demo data against a sandbox started with `sandbox_args`.
  Outcome Run(const std::vector<std::string>& sandbox_args,
              const std::map<std::string, std::string>& changes, const std::string& faults = "[]") {
    Outcome out;
    Sandbox sandbox(dir_.Write("data.json", DemoDataWithFaults(faults)), sandbox_args);
    if (!sandbox.ready()) return out;
    auto env = sandbox.JobEnv();
    env["LOG_LEVEL"] = "info";
    env["METRICS_FILE"] = dir_.path() + "/metrics.prom";
    for (const auto& [name, value] : changes) env[name] = value;
    out.run = RunJob(env);
    out.state = sandbox.FetchState();
    out.metrics = ReadFile(env["METRICS_FILE"]);
    if (env.count("RESULTS_FILE")) out.results = ReadFile(env["RESULTS_FILE"]);
    return out;
  }
  TempDir dir_;
};

// The figures of the sandbox's last answer are the run's gauges; far from the limit, no line.
TEST_F(AllowanceTest, TheLatestAnswersFiguresAreInTheMetrics) {
  for (const auto& mode : {kOneAtATime, kFleet}) {
    const Outcome o = Run({"--api-limit", "15000", "--api-used", "1200"}, mode);
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_GT(Api(*o.state, "used"), 1200);
    EXPECT_EQ(MetricSample(o.metrics, "brindlesync_salesforce_api_used"), Api(*o.state, "used"));
    EXPECT_EQ(MetricSample(o.metrics, "brindlesync_salesforce_api_limit"), 15000);
    EXPECT_TRUE(LinesWith(o.run.stdout_text, kNearLimit).empty()) << o.run.stdout_text;
  }
}

// Past 80 % of the limit, one warning, however many answers say so.
TEST_F(AllowanceTest, OneWarningAtEightyPercent) {
  const Outcome o = Run({"--api-limit", "1000", "--api-used", "790"}, kOneAtATime);
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 0);
  const auto lines = LinesWith(o.run.stdout_text, kNearLimit);
  ASSERT_EQ(lines.size(), 1u) << o.run.stdout_text;
  EXPECT_TRUE(lines[0].starts_with("[WARN] ")) << lines[0];
  EXPECT_NE(lines[0].find("80% of its allowance: 800 of 1000 requests over the last 24 hours"),
            std::string::npos)
      << lines[0];
  EXPECT_GT(Api(*o.state, "used"), 800);
}

// Below the reserve, the run sends no further Salesforce write, reads on, and fails.
TEST_F(AllowanceTest, BelowTheReserveNoWriteIsSentAndTheRunFails) {
  const struct {
    const char* name;
    std::map<std::string, std::string> mode;
    const char* used;  // the account query (and the fleet's contact query) leave 9 of 1000
  } cases[] = {{"one at a time", kOneAtATime, "985"}, {"fleet", kFleet, "989"}};
  for (const auto& c : cases) {
    auto changes = c.mode;
    changes["SALESFORCE_API_RESERVE"] = "10";
    changes["RESULTS_FILE"] = dir_.path() + "/results.jsonl";
    const Outcome o = Run({"--api-limit", "1000", "--api-used", c.used}, changes);
    ASSERT_TRUE(o.state) << c.name;
    EXPECT_EQ(o.run.exit_status, 1) << c.name << o.run.stdout_text;
    EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 0) << c.name;
    const auto lines = LinesWith(o.run.stdout_text, kBelowReserve);
    ASSERT_EQ(lines.size(), 1u) << c.name << o.run.stdout_text;
    EXPECT_TRUE(lines[0].starts_with("[ERRO] ")) << lines[0];
    // The hold comes with the answer that leaves fewer than 10: no write after it.
    const auto methods = RestMethods(*o.state);
    const std::size_t hold = static_cast<std::size_t>(991 - std::stoi(c.used));
    ASSERT_GE(methods.size(), hold) << c.name;
    for (std::size_t k = hold; k < methods.size(); ++k) {
      EXPECT_EQ(methods[k], "GET") << c.name << ": request " << k + 1;
    }
    // The writes held are failed; the report still goes out, the RMM side is written.
    EXPECT_GT(Writes(o.metrics, "asset", "failed"), 0) << c.name;
    EXPECT_EQ(Writes(o.metrics, "asset", "ok") + Writes(o.metrics, "asset", "ok_without_contact") +
                  Writes(o.metrics, "asset", "failed"),
              24)
        << c.name;
    EXPECT_EQ(o.state->Requests("teams"), 1) << c.name;
    EXPECT_EQ(o.state->Size("/organizations"), 6u) << c.name;
    EXPECT_EQ(Api(*o.state, "refused"), 0) << c.name;
    // Each asset not written was held back by the reserve, and says so.
    const Results results = ParseResults(o.results);
    const auto held = results.With("asset", "held");
    EXPECT_EQ(static_cast<double>(held.size()), Writes(o.metrics, "asset", "failed")) << c.name;
    EXPECT_TRUE(results.With("asset", "failed").empty()) << c.name;
    for (const ResultLine& l : held) EXPECT_EQ(l.reason, "allowance") << l.id;
    ExpectSummaryMatchesMetrics(results, o.metrics);
  }
}

// Fleet mode: the first REQUEST_LIMIT_EXCEEDED stops every Salesforce request; the contacts
// not read count as failed reads, the assets not sent as failed writes.
TEST_F(AllowanceTest, FleetModeStopsAtTheFirstRefusalOfASpentAllowance) {
  const Outcome o = Run({"--api-limit", "1000", "--api-used", "999"}, kFleet);
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 1) << o.run.stdout_text;
  EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 0);
  ASSERT_EQ(LinesWith(o.run.stdout_text, kSpent).size(), 1u) << o.run.stdout_text;
  EXPECT_EQ(LinesWith(o.run.stdout_text, kSpent)[0].substr(0, 7), "[ERRO] ");
  // The reads held after it (each account's contacts, read on their own) add no line.
  EXPECT_TRUE(LinesWith(o.run.stdout_text, "not sent: the org's API allowance").empty())
      << o.run.stdout_text;
  // The account query took the last request; the contact query was refused, and nothing after.
  EXPECT_EQ(Api(*o.state, "refused"), 1);
  EXPECT_EQ(RestMethods(*o.state), (std::vector<std::string>{"GET", "GET"}));
  EXPECT_EQ(Writes(o.metrics, "asset", "failed"), 24);
  EXPECT_GT(MetricSample(o.metrics, R"(brindlesync_last_run_read_failures{kind="contacts"})"), 0);
  EXPECT_EQ(MetricSample(o.metrics, "brindlesync_salesforce_api_used"), 1000);
  EXPECT_EQ(o.state->Requests("teams"), 1);
}

// One at a time, a reserve brings the same stop; without one, every request is still sent and
// refused, as the run always did.
TEST_F(AllowanceTest, OneAtATimeStopsOnlyWithAReserve) {
  const Outcome held = Run({}, {{"SALESFORCE_API_RESERVE", "5"}}, kLimitExceeded);
  ASSERT_TRUE(held.state);
  EXPECT_EQ(held.run.exit_status, 1) << held.run.stdout_text;
  EXPECT_EQ(LinesWith(held.run.stdout_text, kSpent).size(), 1u) << held.run.stdout_text;
  // That line alone: the reads held after it (every account's contacts) add none.
  EXPECT_EQ(LinesWith(held.run.stdout_text, "[ERRO] ").size(), 1u) << held.run.stdout_text;
  // The account query, the refused upsert, and not even its second attempt.
  EXPECT_EQ(held.state->Requests("sf.upsert"), 1);
  EXPECT_EQ(held.state->Requests("sf.query"), 1);
  EXPECT_EQ(Writes(held.metrics, "asset", "failed"), 24);

  const Outcome sent = Run({"--api-limit", "1000", "--api-used", "999"}, kOneAtATime);
  ASSERT_TRUE(sent.state);
  EXPECT_EQ(sent.run.exit_status, 0) << sent.run.stdout_text;
  EXPECT_TRUE(LinesWith(sent.run.stdout_text, kSpent).empty());
  // Every asset twice (the second attempt without its contact), every account's contacts.
  EXPECT_EQ(sent.state->Requests("sf.upsert"), 48);
  EXPECT_EQ(Api(*sent.state, "refused"), 48 + sent.state->Requests("sf.query") - 1);
  EXPECT_EQ(Writes(sent.metrics, "asset", "failed"), 24);
  EXPECT_EQ(MetricSample(sent.metrics, "brindlesync_run_success"), 1);
}

}  // namespace
}  // namespace e2e
