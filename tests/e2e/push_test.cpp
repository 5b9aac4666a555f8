// The metrics pushed to a real Pushgateway (Debian's prometheus-pushgateway on loopback): what
// the group holds after a run, a fatal end and a dry run, and what a gateway that cannot take
// the push makes of the run.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fixture.hpp"
#include "e2e/pushgateway.hpp"

namespace e2e {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The metric families a Prometheus text names in its TYPE lines.
std::set<std::string> Families(const std::string& text) {
  std::set<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("# TYPE ")) continue;
    line.erase(0, 7);
    out.insert(line.substr(0, line.find(' ')));
  }
  return out;
}

size_t ErrorLinesWith(const std::string& output, const std::string& part) {
  std::istringstream lines(output);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[ERRO]") && Contains(line, part)) ++n;
  }
  return n;
}

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Pushgateway::Installed()) {
      GTEST_SKIP() << Pushgateway::kBinary << " is missing (scripts/deps.sh installs it)";
    }
  }

  // One job run against a fresh sandbox with the demo data and these fault rules.
  testsupport::ProcessResult Job(const std::map<std::string, std::string>& changes,
                                 const std::string& faults = "[]",
                                 const std::vector<std::string>& args = {}) {
    Sandbox sandbox(dir_.Write("data.json", DemoDataWithFaults(faults)));
    if (!sandbox.ready()) return {};
    auto env = sandbox.JobEnv();
    for (const auto& [name, value] : changes) env[name] = value;
    return RunJob(env, args);
  }

  TempDir dir_;
};

TEST_F(PushTest, TheGroupHoldsTheMetricsFileAndASecondRunReplacesIt) {
  Pushgateway gateway;
  ASSERT_TRUE(gateway.ready());
  const std::string file = dir_.path() + "/brindlesync.prom";
  const auto first = Job({{"METRICS_FILE", file},
                          {"METRICS_PUSHGATEWAY_URL", gateway.url()},
                          {"METRICS_INSTANCE", "tenant-a"}});
  EXPECT_EQ(first.exit_status, 0) << first.stdout_text;
  EXPECT_EQ(ErrorLinesWith(first.stdout_text, "metrics"), 0u) << first.stdout_text;
  const std::string text = ReadFile(file);
  const std::string group = GroupSamples(gateway.Metrics(), "tenant-a");
  ASSERT_FALSE(Families(text).empty());
  for (const std::string& family : Families(text)) {
    EXPECT_TRUE(Contains(group, family + "{")) << family << " is missing from\n" << group;
  }
  EXPECT_EQ(SampleOf(group, "brindlesync_run_success"), 1);
  EXPECT_EQ(SampleOf(group, "brindlesync_agents_seen"), 24);
  // Every sample the job pushed carries the tenant, as the textfile path's do.
  std::istringstream samples(group);
  size_t labelled = 0;
  for (std::string line; std::getline(samples, line);) {
    if (!line.starts_with("brindlesync_")) continue;
    EXPECT_TRUE(Contains(line, R"(,tenant="tenant-a")")) << line;
    ++labelled;
  }
  EXPECT_GT(labelled, 20u) << group;
  EXPECT_EQ(SampleOf(group, "brindlesync_run_interval_seconds"), -1) << group;
  const double pushed = SampleOf(group, "push_time_seconds");
  EXPECT_GT(pushed, 1.7e9) << group;
  EXPECT_EQ(SampleOf(group, "push_failure_time_seconds"), 0) << group;

  // A refused RMM login ends the second run at once: its push replaces the group.
  const auto second = Job({{"METRICS_PUSHGATEWAY_URL", gateway.url()},
                           {"METRICS_INSTANCE", "tenant-a"},
                           {"RUN_INTERVAL", "30m"}},
                          R"([{"endpoint":"rmm.login","status":401,"body":"no"}])");
  EXPECT_EQ(second.exit_status, 1);
  const std::string replaced = GroupSamples(gateway.Metrics(), "tenant-a");
  EXPECT_EQ(SampleOf(replaced, "brindlesync_run_success"), 0) << replaced;
  EXPECT_EQ(SampleOf(replaced, "brindlesync_agents_seen"), 0) << replaced;
  EXPECT_GT(SampleOf(replaced, "push_time_seconds"), pushed) << replaced;
  EXPECT_EQ(SampleOf(replaced, "brindlesync_run_interval_seconds"), 1800) << replaced;
}

TEST_F(PushTest, InstanceLabelsAsGivenOrTheHostName) {
  Pushgateway gateway;
  ASSERT_TRUE(gateway.ready());
  // A "/" goes through the gateway's base64 form, other bytes escaped: both read back as
  // written.
  for (const std::string instance : {"acme/paris 1", "acme paris@1 é%?#"}) {
    const auto run =
        Job({{"METRICS_PUSHGATEWAY_URL", gateway.url() + "/"}, {"METRICS_INSTANCE", instance}});
    EXPECT_EQ(run.exit_status, 0) << instance;
    EXPECT_EQ(SampleOf(GroupSamples(gateway.Metrics(), instance), "brindlesync_run_success"), 1)
        << instance;
  }

  const auto unnamed = Job({{"METRICS_PUSHGATEWAY_URL", gateway.url()}});
  EXPECT_EQ(unnamed.exit_status, 0);
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(SampleOf(GroupSamples(gateway.Metrics(), host), "brindlesync_run_success"), 1);
}

TEST_F(PushTest, ADryRunPushesNothing) {
  Pushgateway gateway;
  ASSERT_TRUE(gateway.ready());
  const auto dry =
      Job({{"METRICS_PUSHGATEWAY_URL", gateway.url()}, {"METRICS_INSTANCE", "tenant-dry"}}, "[]",
          {"--dry-run", dir_.path() + "/plan.jsonl"});
  EXPECT_EQ(dry.exit_status, 0) << dry.stdout_text;
  EXPECT_EQ(GroupSamples(gateway.Metrics(), "tenant-dry"), "");
}

TEST_F(PushTest, AGatewayThatCannotTakeThePushIsOneErrorLine) {
  Pushgateway gateway;
  ASSERT_TRUE(gateway.ready());
  // Another job's group gives brindlesync_run_success another type: the gateway's consistency
  // check then refuses the job's push with 400.
  ASSERT_EQ(gateway.Put("/metrics/job/other",
                        "# TYPE brindlesync_run_success counter\nbrindlesync_run_success 1\n"),
            200);
  struct Case {
    const char* name;
    std::string gateway;
    const char* expected;
  };
  const Case cases[] = {
      {"refusing", gateway.url(), "received 400"},
      // Port 1 is privileged and nothing listens there on a test machine.
      {"unreachable", "http://127.0.0.1:1", "http://127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    const auto run = Job({{"METRICS_PUSHGATEWAY_URL", c.gateway}, {"METRICS_INSTANCE", "t"}});
    EXPECT_EQ(run.exit_status, 0) << c.name;
    EXPECT_EQ(ErrorLinesWith(run.stdout_text, "Failed pushing the metrics to"), 1u)
        << c.name << "\n"
        << run.stdout_text;
    EXPECT_TRUE(Contains(run.stdout_text, c.expected)) << c.name << "\n" << run.stdout_text;
  }
}

// A stop that comes while the metrics are pushed finds the run over, its writes done and its
// outcome written to the metrics file: the push is cut short and the exit status is the one the
// metrics stand for, so that the two never disagree. The gateway hangs: paused, it takes the
// connection and the request and never answers.
TEST_F(PushTest, AStopDuringThePushEndsWithTheStatusTheMetricsSay) {
  Pushgateway gateway;
  ASSERT_TRUE(gateway.ready());
  struct Case {
    const char* name;
    std::string faults;
    int status;
    double success;
  };
  const Case cases[] = {
      {"a run that went through", "[]", 0, 1},
      {"a run whose account read failed",
       R"([{"endpoint":"sf.query","status":401,"body":"[{\"message\":\"Session expired\",\"errorCode\":\"INVALID_SESSION_ID\"}]"}])",
       128 + SIGTERM, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string instance = "tenant-stop-" + std::to_string(++n);
    const std::string file = dir_.path() + "/" + instance + ".prom";
    Sandbox sandbox(dir_.Write("data.json", DemoDataWithFaults(c.faults)));
    ASSERT_TRUE(sandbox.ready());
    auto env = sandbox.JobEnv();
    env["METRICS_FILE"] = file;
    env["METRICS_PUSHGATEWAY_URL"] = gateway.url();
    env["METRICS_INSTANCE"] = instance;
    gateway.Pause();
    const auto run = RunJobWhile(env, {}, [&file](pid_t pid, const std::atomic<bool>& ended) {
      // The file is written just before the push starts.
      while (!ended && !std::filesystem::exists(file)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) ::kill(pid, SIGTERM);
    });
    gateway.Resume();
    EXPECT_EQ(run.exit_status, c.status) << run.stdout_text;
    const std::string text = ReadFile(file);
    EXPECT_EQ(SampleOf(text, "brindlesync_run_success"), c.success) << text;
    EXPECT_EQ(ErrorLinesWith(run.stdout_text, "Failed pushing the metrics to '" + gateway.url() +
                                                  "' : cut short by SIGTERM before the gateway "
                                                  "answered"),
              1u)
        << run.stdout_text;
    EXPECT_EQ(ErrorLinesWith(run.stdout_text, "Run stopped by SIGTERM"), c.status == 0 ? 0u : 1u)
        << run.stdout_text;
    // What reached the gateway before the stop, if anything, says the same.
    const double pushed =
        SampleOf(GroupSamples(gateway.Metrics(), instance), "brindlesync_run_success");
    EXPECT_TRUE(pushed == -1 || pushed == c.success) << pushed;
  }
}

}  // namespace
}  // namespace e2e
