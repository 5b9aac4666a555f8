// What an operator relies on besides the run itself: the dry run's plan, the metrics file, and
// the exit status of a run whose account read failed. The job runs against the sandbox.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

constexpr char kSummary[] =
    R"({"summary":{"organizations":6,"users":5,"assets":24,"agents_seen":24}})";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class OperabilityTest : public ::testing::Test {
 protected:
  struct Run {
    testsupport::ProcessResult process;
    std::unique_ptr<State> state;
  };
  Run Job(const std::string& faults, const std::map<std::string, std::string>& changes,
          const std::vector<std::string>& args = {}) {
    Run out;
    Sandbox sandbox(dir_.Write("data.json", DemoDataWithFaults(faults)));
    if (!sandbox.ready()) return out;
    auto env = sandbox.JobEnv();
    for (const auto& [name, value] : changes) env[name] = value;
    out.process = RunJob(env, args);
    out.state = sandbox.FetchState();
    return out;
  }
  TempDir dir_;
};

TEST_F(OperabilityTest, DryRunReadsEverythingWritesNothingAndPlansEveryWrite) {
  const std::string plan = dir_.path() + "/plan.jsonl";
  const Run dry = Job("[]", {}, {"--dry-run", plan});
  ASSERT_TRUE(dry.state);
  EXPECT_EQ(dry.process.exit_status, 0) << dry.process.stdout_text << dry.process.stderr_text;
  const State& s = *dry.state;
  EXPECT_EQ(s.Size("/organizations"), 0u);
  EXPECT_EQ(s.Size("/users"), 0u);
  EXPECT_EQ(s.Size("/assets"), 0u);
  EXPECT_EQ(s.Requests("teams"), 0);
  EXPECT_GT(s.Requests("rmm.agents"), 0);
  EXPECT_GT(s.Requests("sf.query"), 0);

  const auto lines = Lines(ReadFile(plan));
  ASSERT_EQ(lines.size(), 6u + 5u + 24u + 1u);
  EXPECT_EQ(lines.back(), kSummary);
  EXPECT_TRUE(lines.front().starts_with(R"({"service":"salesforce","kind":"asset","id":")"));
  EXPECT_TRUE(lines[24].starts_with(R"({"service":"rmm","kind":"organization","id":")"));

  // The bodies are those a real run sends.
  const Run real = Job("[]", {});
  ASSERT_TRUE(real.state);
  for (const std::string& line : lines) {
    const std::string prefix = R"({"service":"rmm","kind":"organization","id":")";
    if (!line.starts_with(prefix)) continue;
    const std::string id =
        line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
    const std::string body = real.state->Text("/organizations/" + id + "/body");
    EXPECT_EQ(line, prefix + id + R"(","body":)" + body + "}");
  }
}

TEST_F(OperabilityTest, DryRunPlanGoesToStandardOutputWithDash) {
  const Run dry = Job("[]", {{"LOG_LEVEL", "fatal"}}, {"--dry-run", "-"});
  ASSERT_TRUE(dry.state);
  EXPECT_EQ(dry.process.exit_status, 0);
  EXPECT_NE(dry.process.stdout_text.find(std::string(kSummary) + "\n"), std::string::npos)
      << dry.process.stdout_text;
  EXPECT_EQ(dry.state->Size("/assets"), 0u);
}

// Every request a dry run makes, over every login kind, both Teams formats, both run modes and
// paged queries: nothing reaches the services but the logins and reads.
TEST_F(OperabilityTest, DryRunSendsOnlyLoginsAndReads) {
  struct Case {
    std::string auth, teams;
    std::map<std::string, std::string> settings;
    std::string login;  // the endpoint of the Salesforce login
  };
  const std::map<std::string, std::string> fleet = {{"SYNC_CONCURRENCY", "4"},
                                                    {"SALESFORCE_BATCH_SIZE", "5"}};
  const Case cases[] = {
      {"password", "classic", {}, "sf.login"},
      {"client-credentials", "workflows", fleet, "sf.token"},
      {"jwt", "classic", fleet, "sf.token"},
      {"jwt", "workflows", {}, "sf.token"},
  };
  const std::string data = DemoDataFile();  // beside its JWT key
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth + " " + c.teams + (c.settings.empty() ? "" : " fleet"));
    Sandbox sandbox(data, {"--batch-size", "2"});  // every query answer in pages
    ASSERT_TRUE(sandbox.ready());
    auto env = sandbox.JobEnv({"--auth", c.auth, "--teams", c.teams});
    if (auto key = env.find("SALESFORCE_JWT_KEY_FILE"); key != env.end()) {
      // The job refuses a key others can read; the checkout's demo key is 0644.
      const std::string copy = dir_.Write("key-" + c.teams + ".pem", ReadFile(key->second));
      ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
      key->second = copy;
    }
    env.insert(c.settings.begin(), c.settings.end());
    const std::string plan = dir_.path() + "/plan.jsonl";
    const auto run = RunJob(env, {"--dry-run", plan});
    EXPECT_EQ(run.exit_status, 0) << run.stdout_text << run.stderr_text;
    const auto state = sandbox.FetchState();
    ASSERT_TRUE(state->ok);

    std::map<std::string, int> seen;
    simdjson::dom::array received;
    ASSERT_EQ(state->root["received"].get(received), simdjson::SUCCESS);
    for (simdjson::dom::element request : received) {
      const std::string endpoint(request["endpoint"].get_string().value_unsafe());
      const std::string method(request["method"].get_string().value_unsafe());
      if (endpoint == "sandbox.state") continue;
      ++seen[endpoint];
      const bool login = endpoint == "rmm.login" || endpoint == c.login;
      EXPECT_TRUE(method == "GET" || method == "HEAD" || (login && method == "POST"))
          << method << " " << endpoint << " reached the wire";
    }
    EXPECT_EQ(seen["rmm.login"], 1);
    EXPECT_EQ(seen[c.login], 1);
    EXPECT_GT(seen["sf.query.next"], 0);  // the pages were read
    EXPECT_GT(seen["rmm.agents"], 0);
    EXPECT_GT(seen["rmm.users.list"], 0);
    // What was kept is planned: every kind of write the run would send.
    const std::string text = ReadFile(plan);
    for (const char* kind : {R"("kind":"asset")", R"("kind":"organization")", R"("kind":"user")"}) {
      EXPECT_NE(text.find(kind), std::string::npos) << kind;
    }
    EXPECT_EQ(seen.count("teams") + seen.count("workflows"), 0u);
  }
}

TEST_F(OperabilityTest, MetricsMatchWhatTheSandboxReceived) {
  const std::string metrics = dir_.path() + "/brindlesync.prom";
  const Run run = Job("[]", {{"METRICS_FILE", metrics}});
  ASSERT_TRUE(run.state);
  EXPECT_EQ(run.process.exit_status, 0);
  const std::string text = ReadFile(metrics);
  EXPECT_EQ(MetricSample(text, "brindlesync_run_success"), 1);
  EXPECT_EQ(MetricSample(text, "brindlesync_agents_seen"), 24);
  EXPECT_GT(MetricSample(text, "brindlesync_last_success_timestamp_seconds"), 1.7e9);
  EXPECT_EQ(MetricSample(text, R"(brindlesync_last_run_writes{kind="organization",result="ok"})"),
            6);
  EXPECT_EQ(MetricSample(text, R"(brindlesync_last_run_writes{kind="user",result="ok"})"), 5);
  // Apart, and adding up to the 24 assets: the one whose user is no contact is written without it.
  EXPECT_EQ(MetricSample(text, R"(brindlesync_last_run_writes{kind="asset",result="ok"})"), 23);
  EXPECT_EQ(MetricSample(
                text, R"(brindlesync_last_run_writes{kind="asset",result="ok_without_contact"})"),
            1);
  EXPECT_EQ(MetricSample(text, R"(brindlesync_last_run_writes{kind="asset",result="failed"})"), 0);
  for (const char* kind : {"accounts", "contacts", "agents", "users"}) {
    EXPECT_EQ(MetricSample(
                  text, std::string("brindlesync_last_run_read_failures{kind=\"") + kind + "\"}"),
              0)
        << kind;
  }
  EXPECT_EQ(MetricSample(text, "brindlesync_salesforce_api_used"),
            run.state->At("/salesforce_api/used").get_int64().value());
  for (const auto& [service, received] : run.state->RequestsPerService()) {
    if (service != "rmm" && service != "salesforce" && service != "teams") continue;
    double sent = 0;
    for (const char* code : {"2xx", "3xx", "4xx", "5xx", "transport"}) {
      sent += MetricSample(
          text, "brindlesync_last_run_requests{service=\"" + service + "\",code=\"" + code + "\"}");
    }
    EXPECT_EQ(sent, received) << service;
  }
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("promtool check metrics < " + metrics + " >/dev/null 2>&1").c_str()), 0);
  }

  // A failed run keeps the last success of the file it replaces.
  const double lastSuccess = MetricSample(text, "brindlesync_last_success_timestamp_seconds");
  const Run failed = Job(
      R"([{"endpoint":"sf.query","status":401,"body":"[{\"message\":\"Session expired\",\"errorCode\":\"INVALID_SESSION_ID\"}]"}])",
      {{"METRICS_FILE", metrics}});
  EXPECT_EQ(failed.process.exit_status, 1);
  const std::string after = ReadFile(metrics);
  EXPECT_EQ(MetricSample(after, "brindlesync_run_success"), 0);
  EXPECT_EQ(MetricSample(after, "brindlesync_last_success_timestamp_seconds"), lastSuccess);
}

// RUN_INTERVAL: the metrics carry the tenant's schedule for the staleness alerts, a run that
// ends on a fatal event's too; unset, no such gauge.
TEST_F(OperabilityTest, MetricsCarryTheRunIntervalWhenSet) {
  const std::string metrics = dir_.path() + "/interval.prom";
  const Run plain = Job("[]", {{"METRICS_FILE", metrics}});
  EXPECT_EQ(plain.process.exit_status, 0);
  EXPECT_EQ(ReadFile(metrics).find("brindlesync_run_interval_seconds"), std::string::npos);
  const Run run = Job("[]", {{"METRICS_FILE", metrics}, {"RUN_INTERVAL", "30m"}});
  EXPECT_EQ(run.process.exit_status, 0);
  EXPECT_EQ(MetricSample(ReadFile(metrics), "brindlesync_run_interval_seconds"), 1800);
  const Run fatal = Job(R"([{"endpoint":"rmm.login","status":401,"body":"no"}])",
                        {{"METRICS_FILE", metrics}, {"RUN_INTERVAL", "24h"}});
  EXPECT_EQ(fatal.process.exit_status, 1);
  const std::string text = ReadFile(metrics);
  EXPECT_EQ(MetricSample(text, "brindlesync_run_success"), 0);
  EXPECT_EQ(MetricSample(text, "brindlesync_run_interval_seconds"), 86400);
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("promtool check metrics < " + metrics + " >/dev/null 2>&1").c_str()), 0);
  }
}

// A contact query that fails leaves the account's users unwritten: the run goes on (status 0)
// and the metrics count the read that failed.
TEST_F(OperabilityTest, AFailedContactReadIsCounted) {
  const std::string metrics = dir_.path() + "/reads.prom";
  const Run run =
      Job(R"([{"endpoint":"sf.query","id":"0015E00001Dm001QAK","status":500,"body":"down"}])",
          {{"METRICS_FILE", metrics}});
  ASSERT_TRUE(run.state);
  EXPECT_EQ(run.process.exit_status, 0);
  const std::string text = ReadFile(metrics);
  EXPECT_EQ(MetricSample(text, R"(brindlesync_last_run_read_failures{kind="contacts"})"), 1);
  EXPECT_EQ(MetricSample(text, R"(brindlesync_last_run_read_failures{kind="accounts"})"), 0);
  EXPECT_LT(MetricSample(text, R"(brindlesync_last_run_writes{kind="user",result="ok"})"), 5);
}

TEST_F(OperabilityTest, AFailedAccountReadEndsWithStatusOneAfterTheReport) {
  const Run run = Job(
      R"([{"endpoint":"sf.query","status":401,"body":"[{\"message\":\"Session expired\",\"errorCode\":\"INVALID_SESSION_ID\"}]"}])",
      {});
  ASSERT_TRUE(run.state);
  EXPECT_EQ(run.process.exit_status, 1);
  EXPECT_NE(run.process.stdout_text.find("Failed to query Salesforce with : SELECT Id, Name"),
            std::string::npos)
      << run.process.stdout_text;
  EXPECT_EQ(run.state->Requests("teams"), 1);  // the report still goes out
  EXPECT_EQ(run.state->Size("/organizations"), 0u);
}

TEST_F(OperabilityTest, FatalEndsAndUnwritableMetricsFiles) {
  // A refused RMM login ends the run at once; the metrics still say so.
  const std::string metrics = dir_.path() + "/fatal.prom";
  const Run fatal =
      Job(R"([{"endpoint":"rmm.login","status":401,"body":"no"}])", {{"METRICS_FILE", metrics}});
  EXPECT_EQ(fatal.process.exit_status, 1);
  EXPECT_EQ(MetricSample(ReadFile(metrics), "brindlesync_run_success"), 0);

  // A path that cannot be written is one error line, not a lost run.
  const Run run = Job("[]", {{"METRICS_FILE", dir_.path() + "/no/such/dir/m.prom"}});
  ASSERT_TRUE(run.state);
  EXPECT_EQ(run.process.exit_status, 0);
  EXPECT_EQ(run.state->Size("/assets"), 24u);
  size_t lines = 0;
  for (const std::string& line : Lines(run.process.stdout_text)) {
    if (line.find("Failed writing the metrics file") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u) << run.process.stdout_text;
}

// A rehearsal is no run of the job: it leaves the metrics of the last real run as they were
// (no success it did not earn), and its plan, which holds contacts' names and phone numbers, is
// for its owner's eyes only.
TEST_F(OperabilityTest, ADryRunWritesNoMetricsAndAPlanForItsOwnerOnly) {
  const std::string before = "brindlesync_run_success 0\n";
  const std::string metrics = dir_.Write("m.prom", before);
  const std::string plan = dir_.path() + "/plan.jsonl";
  for (const auto& changes :
       {std::map<std::string, std::string>{{"METRICS_FILE", metrics}},
        std::map<std::string, std::string>{{"METRICS_FILE", metrics},
                                           {"SYNC_CONCURRENCY", "4"},
                                           {"SALESFORCE_BATCH_SIZE", "50"}}}) {
    const Run dry = Job("[]", changes, {"--dry-run", plan});
    EXPECT_EQ(dry.process.exit_status, 0);
    EXPECT_EQ(ReadFile(metrics), before);
    struct stat info {};
    ASSERT_EQ(::stat(plan.c_str(), &info), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);
  }
}

TEST_F(OperabilityTest, APlanThatCannotBeWrittenFailsTheDryRun) {
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  const auto full = RunJobTo("/dev/full", env, {"--dry-run", "-"});
  EXPECT_EQ(full.exit_status, 1);
  const auto missing = RunJob(env, {"--dry-run", dir_.path() + "/no/such/dir/plan.jsonl"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.stdout_text.find("Failed writing the dry run's plan : "), std::string::npos)
      << missing.stdout_text;
}

// Started with a standard stream closed, as some schedulers and wrappers start it, the job finds
// that stream on /dev/null, never on a connection or libcurl's socket pair: the services read
// only whole requests, the run ends as it does with every stream open, and a plan for a closed
// standard output is a failure said where it can be read.
TEST_F(OperabilityTest, AClosedStandardStreamTakesNothingOfTheJob) {
  for (const int fd : {0, 1, 2}) {
    for (const bool dry : {false, true}) {
      SCOPED_TRACE("descriptor " + std::to_string(fd) + (dry ? ", dry run to -" : ", run"));
      Sandbox sandbox(DemoDataFile());
      ASSERT_TRUE(sandbox.ready());
      auto env = sandbox.JobEnv();
      env["LOG_LEVEL"] = "info";
      const auto run = RunJobWithClosed(
          fd, env, dry ? std::vector<std::string>{"--dry-run", "-"} : std::vector<std::string>{});
      const bool lostPlan = dry && fd == 1;
      EXPECT_EQ(run.exit_status, lostPlan ? 1 : 0) << run.stdout_text << run.stderr_text;
      const auto state = sandbox.FetchState();
      ASSERT_TRUE(state->ok);
      EXPECT_EQ(state->Json("/malformed_requests"), "0");
      EXPECT_EQ(state->Size("/assets"), dry ? 0u : 24u);
      EXPECT_EQ(state->Requests("teams"), dry ? 0 : 1);
      if (fd == 1) {
        EXPECT_EQ(run.stdout_text, "");
      } else {
        EXPECT_TRUE(Contains(run.stdout_text, "[INFO] ")) << run.stdout_text;
      }
      if (fd == 2) {
        EXPECT_EQ(run.stderr_text, "");
      } else {
        EXPECT_TRUE(Contains(run.stderr_text, "[larkspur] User ")) << run.stderr_text;
      }
      if (dry && fd != 1) {
        EXPECT_TRUE(Contains(run.stdout_text, std::string(kSummary) + "\n")) << run.stdout_text;
      }
      if (lostPlan) {
        const auto lines = Lines(run.stderr_text);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("[ERRO] ")) << run.stderr_text;
        EXPECT_TRUE(lines.back().ends_with(
            " Failed writing the dry run's plan : standard output was closed at the start"))
            << run.stderr_text;
      }
    }
  }
}

// A dry run that ends on a fatal event writes no plan, and leaves none from an earlier one that
// could be taken for its own.
TEST_F(OperabilityTest, ADryRunEndedByAFatalEventLeavesNoStalePlan) {
  const std::string plan = dir_.Write("plan.jsonl", "{\"summary\":{\"organizations\":1}}\n");
  const Run dry = Job(R"([{"endpoint":"rmm.agents","id":"0015E00001Dm003QAK","status":401}])", {},
                      {"--dry-run", plan});
  EXPECT_EQ(dry.process.exit_status, 1);
  EXPECT_FALSE(std::filesystem::exists(plan));
}

// PROGRESS_BAR. The job's streams are pipes here, as in a journal or a container's log: there
// `auto` and `never` draw no bar, so the log holds no carriage return, no bar text and no empty
// line (no line feed ends a bar that was not drawn); `always`, the default, draws them as
// before. On a terminal (script(1)'s pseudo-terminal), `auto` draws them.
TEST_F(OperabilityTest, ProgressBarsOnlyWhereTheSettingWantsThem) {
  struct Case {
    std::string setting;
    bool drawn;
  };
  for (const Case& c :
       std::vector<Case>{{"", true}, {"always", true}, {"auto", false}, {"never", false}}) {
    std::map<std::string, std::string> changes;
    if (!c.setting.empty()) changes["PROGRESS_BAR"] = c.setting;
    const Run run = Job("[]", changes);
    ASSERT_TRUE(run.state);
    EXPECT_EQ(run.process.exit_status, 0) << c.setting;
    EXPECT_EQ(run.state->Size("/assets"), 24u) << c.setting;
    const std::string& out = run.process.stdout_text;
    const std::string& err = run.process.stderr_text;
    EXPECT_EQ(Contains(out + err, "\r"), c.drawn) << c.setting;
    EXPECT_EQ(Contains(err, "SalesForce API Getter"), c.drawn) << c.setting << "\n" << err;
    EXPECT_EQ(Contains(err, "Computing data for each Organization"), c.drawn) << c.setting;
    EXPECT_EQ(Contains("\n" + out, "\n\n"), c.drawn) << c.setting << "\n" << out;
    // The log itself is the same: the service's refusal lines are there either way.
    EXPECT_TRUE(Contains(err, "[larkspur] request failed, 400")) << c.setting << "\n" << err;
  }

  Sandbox sandbox(dir_.Write("data.json", DemoDataWithFaults("[]")));
  ASSERT_TRUE(sandbox.ready());
  testsupport::ProcessOptions options;
  options.env = testsupport::SanitizerEnv();
  for (const auto& [name, value] : sandbox.JobEnv()) options.env.push_back(name + "=" + value);
  options.env.push_back("PROGRESS_BAR=auto");
  options.cwd = dir_.path();
  const char* bin = std::getenv("BRINDLESYNC_BIN");
  const std::string job = bin != nullptr && *bin != '\0' ? bin : E2E_DEFAULT_BIN;
  // script -e: its status is the job's; its output, the terminal's.
  const auto terminal =
      testsupport::RunProcess({"/usr/bin/script", "-qec", job, "/dev/null"}, options);
  EXPECT_EQ(terminal.exit_status, 0) << terminal.stdout_text << terminal.stderr_text;
  EXPECT_TRUE(Contains(terminal.stdout_text, "Computing data for each Organization 100% |"))
      << terminal.stdout_text;
}

}  // namespace
}  // namespace e2e
