// Fleet mode under faults, against the run one account at a time: a transient fault of a service
// is retried as it is and costs no data (no contact link cleared, no record lost), a fault that
// lasts fails the records it touched and nothing more, a fatal listing or a stop signal lets the
// work under way finish and leaves the metrics of a failed run.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fixture.hpp"
#include "e2e/results.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> kFleet = {{"SYNC_CONCURRENCY", "4"},
                                                   {"SALESFORCE_BATCH_SIZE", "200"}};

constexpr char kAccount1[] = "0015E00001Dm001QAK";
constexpr char kAccount2[] = "0015E00001Dm002QAK";
constexpr char kAccount3[] = "0015E00001Dm003QAK";
constexpr char kAccount4[] = "0015E00001Dm004QAK";
constexpr char kAccount5[] = "0015E00001Dm005QAK";

struct Outcome {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
  std::string metrics;
  std::chrono::steady_clock::duration took{};  // the job's run, from start to end
  std::string results;                         // RESULTS_FILE
};

using Watcher = std::function<void(const Sandbox&, pid_t, const std::atomic<bool>&)>;

// One run of the job on `sandbox`, with its metrics file.
Outcome RunJobOn(const Sandbox& sandbox, const TempDir& dir,
                 const std::map<std::string, std::string>& changes, Watcher watcher = nullptr) {
  Outcome out;
  auto env = sandbox.JobEnv();
  env["LOG_LEVEL"] = "warn";
  env["METRICS_FILE"] = dir.path() + "/metrics.prom";
  env["RESULTS_FILE"] = dir.path() + "/results.jsonl";
  for (const auto& [name, value] : changes) env[name] = value;
  const auto began = std::chrono::steady_clock::now();
  if (watcher) {
    out.run = RunJobWhile(env, {}, [&sandbox, &watcher](pid_t pid, const std::atomic<bool>& ended) {
      watcher(sandbox, pid, ended);
    });
  } else {
    out.run = RunJob(env);
  }
  out.took = std::chrono::steady_clock::now() - began;
  out.state = sandbox.FetchState();
  out.metrics = ReadFile(env["METRICS_FILE"]);
  out.results = ReadFile(env["RESULTS_FILE"]);
  return out;
}

// One run on a sandbox of its own.
Outcome RunOnFresh(const std::string& data_file, const std::map<std::string, std::string>& changes,
                   Watcher watcher = nullptr) {
  TempDir dir;
  Sandbox sandbox(data_file);
  if (!sandbox.ready()) return {};
  return RunJobOn(sandbox, dir, changes, std::move(watcher));
}

void ExpectSameEntries(const State& want, const State& got, const std::string& table,
                       const std::string& member) {
  const auto a = want.Entries(table, member);
  const auto b = got.Entries(table, member);
  EXPECT_EQ(a.size(), b.size()) << table;
  for (const auto& [id, json] : a) {
    auto it = b.find(id);
    if (it == b.end()) {
      ADD_FAILURE() << table << " " << id << " missing";
      continue;
    }
    EXPECT_EQ(it->second, json) << table << " " << id;
  }
}

void ExpectSameEndState(const State& want, const State& got) {
  ExpectSameEntries(want, got, "organizations", "record");
  ExpectSameEntries(want, got, "users", "record");
  ExpectSameEntries(want, got, "assets", "fields");
}

// The metrics count, per service, every request the sandbox received. When the run ended before
// some answers came (`ended_early`), those requests count as "transport" whether or not their
// bytes reached the sandbox before the process ended.
void ExpectRequestsCounted(const Outcome& o, bool ended_early = false) {
  const auto received = o.state->RequestsPerService();
  for (const std::string service : {"rmm", "salesforce", "teams"}) {
    double counted = 0;
    for (const std::string code : {"2xx", "3xx", "4xx", "5xx", "transport"}) {
      counted += MetricSample(o.metrics, "brindlesync_last_run_requests{service=\"" + service +
                                             "\",code=\"" + code + "\"}");
    }
    const double got = received.count(service) ? received.at(service) : 0;
    if (!ended_early) {
      EXPECT_EQ(counted, got) << service;
      continue;
    }
    const double unanswered = MetricSample(
        o.metrics, "brindlesync_last_run_requests{service=\"" + service + "\",code=\"transport\"}");
    EXPECT_LE(got, counted) << service;
    EXPECT_GE(got, counted - unanswered) << service;
  }
}

double Writes(const std::string& metrics, const std::string& kind, const std::string& result) {
  return MetricSample(
      metrics, "brindlesync_last_run_writes{kind=\"" + kind + "\",result=\"" + result + "\"}");
}

// The agent Ids of each organisation of a data file.
std::map<std::string, std::vector<std::string>> AgentsPerOrganisation(const std::string& file) {
  std::map<std::string, std::vector<std::string>> out;
  simdjson::dom::parser parser;
  simdjson::dom::object organizations;
  if (parser.load(file)["organizations"].get(organizations) != simdjson::SUCCESS) return out;
  for (auto [org, entry] : organizations) {
    simdjson::dom::array agents;
    if (entry["agents"].get(agents) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element agent : agents) {
      std::string_view id;
      if (agent["id"].get(id) == simdjson::SUCCESS) out[std::string(org)].emplace_back(id);
    }
  }
  return out;
}

// A fault rule of the collection upsert (its members after "endpoint"), and settings besides
// fleet mode's.
struct RuleCase {
  const char* what;
  std::string rule;
  std::map<std::string, std::string> extra = {};

  std::map<std::string, std::string> Fleet() const {
    auto changes = kFleet;
    for (const auto& [name, value] : extra) changes[name] = value;
    return changes;
  }
};

class ResilienceTest : public ::testing::Test {
 protected:
  // The end state of the demo data after a fault-free run one account at a time.
  const State& Reference() {
    if (!reference_.state) reference_ = RunOnFresh(DemoDataFile(), {});
    EXPECT_EQ(reference_.run.exit_status, 0);
    return *reference_.state;
  }
  std::string Data(const std::string& faults) {
    return dir_.Write("data-" + std::to_string(files_++) + ".json", DemoDataWithFaults(faults));
  }

  TempDir dir_;
  int files_ = 0;
  Outcome reference_;
};

// One fault of a kind a later try may not meet, on the collection request: retried as it is,
// the records keep their contacts, nothing fails.
TEST_F(ResilienceTest, ATransientFaultOfTheCollectionRequestIsRetriedAsItIs) {
  const std::string error = R"("body":[{"message":"boom","errorCode":"UNKNOWN_EXCEPTION"}])";
  const std::vector<RuleCase> cases = {
      {"500", R"("status":500,"retry_after":0,"times":1,)" + error},
      {"502 twice", R"("status":502,"retry_after":0,"times":2,)" + error},
      {"504", R"("status":504,"retry_after":0,"times":1,)" + error},
      {"503 three times", R"("status":503,"retry_after":0,"times":3,)" + error},
      {"429 with Retry-After", R"("status":429,"retry_after":1,"times":1,)" + error},
      {"connection closed mid-answer",
       R"("status":200,"cut":"length","cut_at":5,"content_type":"application/octet-stream",)"
       R"("body":"[{\"id\":\"x\",\"success\":true}]","times":1)"},
      {"results short by one", R"("answer":"short","times":1)"},
      {"results long by one", R"("answer":"long","times":1)"},
      {"results not a list", R"("answer":"not_list","times":1)"},
      {"a result without success", R"("answer":"no_success","times":1)"},
      {"answer cut after the writes", R"("answer":"cut","times":1)"},
      {"answer that never comes", R"("answer":"hang","times":1)", {{"REQUEST_TIMEOUT_S", "2"}}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto changes = c.Fleet();
    const Outcome o =
        RunOnFresh(Data(R"([{"endpoint":"sf.collection_upsert",)" + c.rule + "}]"), changes);
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text << o.run.stderr_text;
    ExpectSameEndState(Reference(), *o.state);
    EXPECT_EQ(Writes(o.metrics, "asset", "failed"), 0);
    // Every asset written; the one whose user is no contact only without it.
    EXPECT_EQ(Writes(o.metrics, "asset", "ok"), 23);
    EXPECT_EQ(Writes(o.metrics, "asset", "ok_without_contact"), 1);
    EXPECT_GE(MetricSample(o.metrics, R"(brindlesync_last_run_retries{service="salesforce"})"), 1);
    ExpectRequestsCounted(o);
  }
}

// A fault that outlasts the retries (or the budget) fails the records of the request: none is
// written without the contact an earlier run stored.
TEST_F(ResilienceTest, AFaultThatLastsFailsTheRecordsAndKeepsTheirContacts) {
  const std::string error = R"("body":[{"message":"down","errorCode":"SERVER_UNAVAILABLE"}])";
  const std::vector<RuleCase> cases = {
      {"503 four times", R"("status":503,"retry_after":0,"times":4,)" + error},
      {"500 with no budget left",
       R"("status":500,"retry_after":0,"times":1,)" + error,
       {{"RETRY_BUDGET_S", "0"}}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Sandbox sandbox(Data(R"([{"endpoint":"sf.collection_upsert",)" + c.rule + "}]"));
    ASSERT_TRUE(sandbox.ready());
    const Outcome first = RunJobOn(sandbox, dir, {});  // one at a time: no collection request
    ASSERT_EQ(first.run.exit_status, 0);
    const Outcome o = RunJobOn(sandbox, dir, c.Fleet());
    EXPECT_EQ(o.run.exit_status, 0);
    ExpectSameEntries(*first.state, *o.state, "assets", "fields");
    EXPECT_EQ(Writes(o.metrics, "asset", "failed"), 24);
    EXPECT_EQ(Writes(o.metrics, "asset", "ok_without_contact"), 0);
    EXPECT_NE(o.run.stderr_text.find("SERVER_UNAVAILABLE down"), std::string::npos)
        << o.run.stderr_text;
  }
}

// A record Salesforce refuses because another process holds its lock (UNABLE_TO_LOCK_ROW, which
// it documents as passing) is sent again as it was, contact included, in a later request: the
// link the first run wrote stays. When the lock outlasts the retries, or no wait is left in the
// budget, the record fails, its link as it was. One at a time keeps its one attempt without the
// contact after any failure.
TEST_F(ResilienceTest, ALockedRecordIsSentAgainWithItsContact) {
  const std::string agent = "7c1e0008-d3m0-4a5b-9c8d-000000000008";
  const std::string contact = "0035E00001Ct007QAK";
  // The first run's write passes; the rule then refuses the record `times` times.
  auto locked = [&agent](int times) {
    return R"([{"endpoint":"sf.upsert","id":")" + agent + R"(","after":1,"times":)" +
           std::to_string(times) +
           R"(,"status":400,"body":[{"message":"unable to obtain exclusive access to this )"
           R"(record or 1 records: a0X5E000001Lk8QUAS","errorCode":"UNABLE_TO_LOCK_ROW",)"
           R"("fields":[]}]}])";
  };
  auto oneRecordPerRequest = kFleet;
  oneRecordPerRequest["SALESFORCE_BATCH_SIZE"] = "1";
  auto noBudget = kFleet;
  noBudget["RETRY_BUDGET_S"] = "0";
  struct Case {
    const char* what;
    std::map<std::string, std::string> changes;
    int times;
    double failed;
    std::string linkAfter;  // the record's Contact__c after the run
  };
  const std::vector<Case> cases = {
      {"batches of 200, locked once", kFleet, 1, 0, contact},
      {"batches of 200, locked twice", kFleet, 2, 0, contact},
      {"one record per request, locked once", oneRecordPerRequest, 1, 0, contact},
      {"batches of 200, locked four times: the retries run out", kFleet, 4, 1, contact},
      {"no budget left to wait", noBudget, 1, 1, contact},
      {"one at a time, locked once", {}, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Sandbox sandbox(Data(locked(c.times)));
    ASSERT_TRUE(sandbox.ready());
    const Outcome first = RunJobOn(sandbox, dir, {});
    ASSERT_EQ(first.run.exit_status, 0);
    ASSERT_EQ(first.state->Text("/assets/" + agent + "/fields/Contact__c"), contact);
    const Outcome o = RunJobOn(sandbox, dir, c.changes);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.stdout_text;
    EXPECT_EQ(o.state->Text("/assets/" + agent + "/fields/Contact__c"), c.linkAfter);
    EXPECT_EQ(Writes(o.metrics, "asset", "failed"), c.failed);
    // The demo's asset whose user is no contact, and one at a time the locked one.
    EXPECT_EQ(Writes(o.metrics, "asset", "ok_without_contact"), c.linkAfter.empty() ? 2 : 1);
    EXPECT_NE(o.run.stderr_text.find("UNABLE_TO_LOCK_ROW"), std::string::npos);
    if (!c.linkAfter.empty()) ExpectSameEntries(*first.state, *o.state, "assets", "fields");
  }
}

// Fleet mode under a schedule of transient faults drawn from a seed: the end state of a
// fault-free run one account at a time, and metrics that count every request the services got.
TEST(SeededFaultsTest, FleetModeUnderTransientFaultsEndsAsAFaultFreeRunOneAtATime) {
  TempDir dir;
  const std::string base = dir.Write("base.json", GeneratedData(24, 600, 120));
  const auto agents = AgentsPerOrganisation(base);
  std::vector<std::string> orgs;
  for (const auto& [org, ids] : agents) orgs.push_back(org);
  ASSERT_GE(orgs.size(), 10u);
  simdjson::dom::parser parser;
  simdjson::dom::array contacts;
  ASSERT_EQ(parser.load(base)["contacts"].get(contacts), simdjson::SUCCESS);
  std::vector<std::string> contact_ids;
  for (simdjson::dom::element c : contacts) contact_ids.emplace_back(std::string_view(c["Id"]));

  const Outcome reference = RunOnFresh(base, {});
  ASSERT_TRUE(reference.state);
  ASSERT_EQ(reference.run.exit_status, 0);

  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&random](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    const std::vector<std::string> collection_faults = {
        R"("status":500,"retry_after":0)",
        R"("status":502,"retry_after":0)",
        R"("status":503,"retry_after":0)",
        R"("status":504,"retry_after":0)",
        R"("status":429,"retry_after":1)",
        R"("status":200,"cut":"length","cut_at":3,"content_type":"application/octet-stream","body":"[{}]")",
        R"("answer":"short")",
        R"("answer":"long")",
        R"("answer":"not_list")",
        R"("answer":"no_success")",
        R"("answer":"cut")"};
    // At most three faults can meet one collection request: its fourth try goes through.
    std::string faults = "[";
    for (int i = 0; i < 3; ++i) {
      faults += R"({"endpoint":"sf.collection_upsert","times":1,"after":)" +
                std::to_string(std::uniform_int_distribution<int>(0, 3)(random)) + "," +
                pick(collection_faults) + "},";
    }
    for (int i = 0; i < 3; ++i) {
      faults += R"({"endpoint":"rmm.company","id":")" + pick(orgs) +
                R"(","status":500,"retry_after":0,"times":1,"body":"down"},)";
      faults += R"({"endpoint":"rmm.users.write","id":")" + pick(contact_ids) +
                R"(","status":502,"retry_after":0,"times":1,"body":"down"},)";
    }
    faults += R"({"endpoint":"rmm.agents","id":")" + pick(orgs) +
              R"(","status":503,"retry_after":0,"times":1,"body":"busy"},)";
    // The second query of the run is the contacts of all accounts.
    faults += R"({"endpoint":"sf.query","after":1,"times":1,"status":500,"retry_after":0,)"
              R"("body":[{"message":"boom","errorCode":"UNKNOWN_EXCEPTION"}]}])";

    const std::string data =
        dir.Write("faults-" + std::to_string(seed) + ".json", DataWithFaults(base, faults));
    auto changes = kFleet;
    changes["SYNC_CONCURRENCY"] = "16";
    const Outcome fleet = RunOnFresh(data, changes);
    ASSERT_TRUE(fleet.state);
    EXPECT_EQ(fleet.run.exit_status, 0) << fleet.run.stdout_text;
    ExpectSameEndState(*reference.state, *fleet.state);
    EXPECT_EQ(Writes(fleet.metrics, "asset", "failed"), 0);
    EXPECT_EQ(Writes(fleet.metrics, "organization", "failed"), 0);
    EXPECT_EQ(Writes(fleet.metrics, "user", "failed"), 0);
    EXPECT_EQ(MetricSample(fleet.metrics, "brindlesync_run_success"), 1);
    ExpectRequestsCounted(fleet);
  }
}

// However long a service keeps asking to wait, the run's waits add up to its budget at most.
TEST_F(ResilienceTest, TheRetryBudgetBoundsTheWholeRun) {
  auto changes = kFleet;
  changes["RETRY_BUDGET_S"] = "2";
  const Outcome o = RunOnFresh(
      Data(R"([{"endpoint":"rmm.company","status":503,"retry_after":1,"body":"busy"}])"), changes);
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 0);
  EXPECT_EQ(MetricSample(o.metrics, R"(brindlesync_last_run_retries{service="rmm"})"), 2);
  EXPECT_EQ(Writes(o.metrics, "organization", "failed"), 6);
  EXPECT_EQ(o.state->Requests("rmm.company"), 6 + 2);
}

// A listing that fails as the one-at-a-time run treats as fatal: the accounts in progress go to
// their end and what is queued is sent before the same fatal line ends the run.
TEST_F(ResilienceTest, AFatalListingInFleetModeKeepsTheAccountsAlreadyHandled) {
  const std::string data = Data(std::string(R"([{"endpoint":"rmm.agents","id":")") + kAccount5 +
                                R"(","status":401,"body":"token expired"}])");
  const auto agents = AgentsPerOrganisation(DemoDataFile());
  for (const auto& changes : {std::map<std::string, std::string>{}, kFleet}) {
    SCOPED_TRACE(changes.empty() ? "one at a time" : "fleet");
    const Outcome o = RunOnFresh(data, changes);
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 1);
    EXPECT_NE(o.run.stdout_text.find(std::string("agents") + kAccount5 + "bad status code from '"),
              std::string::npos)
        << o.run.stdout_text;
    EXPECT_NE(o.run.stdout_text.find("received 401\n"), std::string::npos);
    EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 0);
    EXPECT_EQ(o.state->Requests("teams"), 0);
    ExpectRequestsCounted(o, true);
    // Every account whose listings came through has all its assets stored.
    size_t handled = 0;
    for (const auto& [org, ids] : agents) {
      if (org == kAccount5 || !o.state->Received("rmm.users.list", org)) continue;
      ++handled;
      for (const std::string& id : ids) EXPECT_TRUE(o.state->Has("/assets/" + id)) << org << id;
    }
    if (changes.empty()) {
      EXPECT_EQ(handled, 4u);  // the accounts before it, in Id order
    }
    EXPECT_GT(handled, 0u);
  }
}

// Requests still in flight when a fatal line ends the run count in the metrics (as "transport").
TEST_F(ResilienceTest, RequestsInFlightAtAFatalEndAreCounted) {
  const std::string data = Data(std::string(R"([{"endpoint":"rmm.company","id":")") + kAccount5 +
                                R"(","delay_ms":3000},{"endpoint":"rmm.agents","id":")" +
                                kAccount5 + R"(","delay_ms":300,"status":500,"body":"down"}])");
  const Outcome o = RunOnFresh(data, {});
  ASSERT_TRUE(o.state);
  EXPECT_EQ(o.run.exit_status, 1);
  EXPECT_EQ(
      MetricSample(o.metrics, R"(brindlesync_last_run_requests{service="rmm",code="transport"})"),
      1);
  ExpectRequestsCounted(o, true);
}

// Waits until the sandbox received a request of the endpoint for `part`, then signals the job
// (twice when `twice`).
Watcher SignalWhen(std::string endpoint, std::string part, int signal, bool twice = false) {
  return [=](const Sandbox& sandbox, pid_t pid, const std::atomic<bool>& ended) {
    while (!ended) {
      auto state = sandbox.FetchState();
      if (state && state->Received(endpoint, part)) {
        ::kill(pid, signal);
        if (twice) {
          std::this_thread::sleep_for(200ms);
          ::kill(pid, signal);
        }
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  };
}

// A stop signal while the third account is under way: the accounts finished before it are
// stored, queued assets included, and the run ends as a failed one with 128 + the signal.
TEST_F(ResilienceTest, AStopSignalLetsTheWorkUnderWayFinish) {
  const std::string data = Data(std::string(R"([{"endpoint":"rmm.agents","id":")") + kAccount3 +
                                R"(","delay_ms":2000}])");
  const auto agents = AgentsPerOrganisation(DemoDataFile());
  struct Case {
    const char* what;
    std::map<std::string, std::string> changes;
    int signal;
    const char* name;
  };
  const std::vector<Case> cases = {{"one at a time, SIGTERM", {}, SIGTERM, "SIGTERM"},
                                   {"one at a time, SIGINT", {}, SIGINT, "SIGINT"},
                                   {"one at a time, SIGHUP", {}, SIGHUP, "SIGHUP"},
                                   {"fleet, SIGTERM", kFleet, SIGTERM, "SIGTERM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto changes = c.changes;
    if (!changes.empty()) changes["SYNC_CONCURRENCY"] = "2";
    const Outcome o = RunOnFresh(data, changes, SignalWhen("rmm.agents", kAccount3, c.signal));
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 128 + c.signal) << o.run.stdout_text;
    EXPECT_NE(o.run.stdout_text.find(std::string("[ERRO] ")), std::string::npos);
    EXPECT_NE(o.run.stdout_text.find(std::string("Run stopped by ") + c.name), std::string::npos)
        << o.run.stdout_text;
    EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 0);
    EXPECT_EQ(o.state->Requests("teams"), 0);
    ExpectRequestsCounted(o, true);
    // What was queued went out. A write decided as the signal came and not begun (the
    // organisation write beside the listing, when its task starts after the signal) is the one
    // record not sent, and says why.
    const Results results = ParseResults(o.results);
    EXPECT_FALSE(results.lines.empty()) << o.results;
    for (const ResultLine& l : results.lines) {
      if (l.result != "not_sent") continue;
      EXPECT_EQ(l.kind, "organization") << o.results;
      EXPECT_EQ(l.reason, "stopped") << o.results;
    }
    EXPECT_FALSE(results.With("asset", "ok").empty()) << o.results;
    ExpectSummaryMatchesMetrics(results, o.metrics);
    for (const char* org : {kAccount1, kAccount2}) {
      for (const std::string& id : agents.at(org)) {
        EXPECT_TRUE(o.state->Has("/assets/" + id)) << org << " " << id;
      }
    }
    // One at a time, no account was taken after the signal.
    if (c.changes.empty()) {
      EXPECT_FALSE(o.state->Received("rmm.agents", kAccount4));
    }
  }
}

TEST_F(ResilienceTest, ASecondSignalEndsTheRunAtOnce) {
  const std::string data = Data(std::string(R"([{"endpoint":"rmm.agents","id":")") + kAccount3 +
                                R"(","delay_ms":12000}])");
  const Outcome o = RunOnFresh(data, {}, SignalWhen("rmm.agents", kAccount3, SIGTERM, true));
  EXPECT_EQ(o.run.exit_status, 128 + SIGTERM);
  // Well before the listing's answer, which the first signal alone would wait for.
  EXPECT_LT(o.took, 8s);
}

// A stop whose grace time ends with a write still in flight: the results file says it was not
// sent, and why, and counts it apart from the metrics' failed writes.
TEST_F(ResilienceTest, AWriteCutShortByTheGraceTimeIsNotSent) {
  const std::string data = Data(std::string(R"([{"endpoint":"rmm.company","id":")") + kAccount3 +
                                R"(","delay_ms":21000}])");
  const Outcome o = RunOnFresh(data, {}, SignalWhen("rmm.company", kAccount3, SIGTERM));
  EXPECT_EQ(o.run.exit_status, 128 + SIGTERM);
  const Results results = ParseResults(o.results);
  const auto cut = results.With("organization", "not_sent");
  ASSERT_EQ(cut.size(), 1u) << o.results;
  EXPECT_EQ(cut[0].id, kAccount3);
  EXPECT_EQ(cut[0].reason, "stopped");
  EXPECT_EQ(results.summary.at("organization").at("not_sent"), 1);
  ExpectSummaryMatchesMetrics(results, o.metrics);
}

TEST_F(ResilienceTest, AStopSignalDuringTheLoginsEndsTheRunAtOnce) {
  const std::string data = Data(R"([{"endpoint":"sf.login","delay_ms":12000}])");
  const Outcome o = RunOnFresh(data, {}, SignalWhen("sf.login", "/Soap/", SIGTERM));
  EXPECT_EQ(o.run.exit_status, 128 + SIGTERM);
  EXPECT_EQ(MetricSample(o.metrics, "brindlesync_run_success"), 0);
  EXPECT_NE(o.run.stdout_text.find("Run stopped by SIGTERM"), std::string::npos);
  // Nothing is queued before the accounts loop: no wait for the login's answer.
  EXPECT_LT(o.took, 8s);
}

// The same agent under two organisations: one upsert, with the record of the account later in
// the account list, as one at a time leaves it; a warning names the Id and both accounts.
TEST_F(ResilienceTest, AnAgentListedUnderTwoOrganisationsIsWrittenOnce) {
  const auto agents = AgentsPerOrganisation(DemoDataFile());
  const std::string shared = agents.at(kAccount1).front();
  // The agent's JSON, copied into the second organisation's list.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.load(DemoDataFile()).get(root), simdjson::SUCCESS);
  const std::string agent = simdjson::minify(root["organizations"][kAccount1]["agents"].at(0));
  std::string text = DemoDataWithFaults("[]");
  const std::string list = std::string("\"") + kAccount2 + R"(":{"agents":[)";
  const size_t at = text.find(list);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + list.size(), agent + ",");
  const std::string data = dir_.Write("shared.json", text);

  const Outcome one = RunOnFresh(data, {});
  const Outcome fleet = RunOnFresh(data, kFleet);
  ASSERT_TRUE(one.state && fleet.state);
  EXPECT_EQ(fleet.run.exit_status, 0);
  ExpectSameEndState(*one.state, *fleet.state);
  EXPECT_EQ(fleet.state->Text("/assets/" + shared + "/fields/Compte__c"), kAccount2);
  EXPECT_EQ(fleet.state->At("/assets/" + shared + "/writes").get_int64().value_unsafe(), 1);
  EXPECT_NE(fleet.run.stdout_text.find("[WARN] "), std::string::npos);
  EXPECT_NE(fleet.run.stdout_text.find("Agent '" + shared + "' is listed under the accounts '" +
                                       kAccount1 + "' and '" + kAccount2 + "'"),
            std::string::npos)
      << fleet.run.stdout_text;
}

// The one query of all contacts: retried when it fails once; when it keeps failing, each
// account's contacts are read with its own query, so no user write is lost.
TEST_F(ResilienceTest, AFailedQueryOfAllContactsCostsNoUserWrite) {
  struct Case {
    const char* what;
    int failures;  // the second query of the run onwards
    bool own_queries;
    // The accounts, the contacts of all with its retries, then one query per account handled.
    std::int64_t queries;
  };
  for (const Case& c :
       std::vector<Case>{{"once", 1, false, 1 + 2}, {"for good", 4, true, 1 + 4 + 6}}) {
    SCOPED_TRACE(c.what);
    const Outcome o = RunOnFresh(
        Data(R"([{"endpoint":"sf.query","after":1,"retry_after":0,"times":)" +
             std::to_string(c.failures) +
             R"(,"status":500,"body":[{"message":"boom","errorCode":"UNKNOWN_EXCEPTION"}]}])"),
        kFleet);
    ASSERT_TRUE(o.state);
    EXPECT_EQ(o.run.exit_status, 0);
    ExpectSameEntries(Reference(), *o.state, "users", "record");
    EXPECT_EQ(Writes(o.metrics, "user", "ok"), 5);
    EXPECT_EQ(o.state->Requests("sf.query"), c.queries);
    EXPECT_EQ(o.run.stdout_text.find("could not be read at once") != std::string::npos,
              c.own_queries)
        << o.run.stdout_text;
  }
}

}  // namespace
}  // namespace e2e
