// The job's image under podman, locked down as operators run it (read-only root, no
// capability, no privilege gain, uid 65532, settings from an env file, secrets as podman
// secrets mounted for the job's user alone and named by NAME_FILE, the sandbox's certificate
// through SSL_CERT_FILE), against the sandbox over HTTPS: the same end state and exit status as
// the bare binary, one fleet-mode run, the time zone, a stop by SIGTERM, a secret others may
// read refused, and /work given to uid 65532 in each of the ways the operations guide shows.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fixture.hpp"
#include "e2e/podman.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HasLine(const std::string& text, const std::string& line) {
  return Contains("\n" + text, "\n" + line + "\n");
}

bool IsSecret(const std::string& name) {
  for (const char* secret : {"RMM_PASSWORD", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN",
                             "SALESFORCE_CLIENT_SECRET", "TEAMS_URL", "METRICS_PUSHGATEWAY_URL"}) {
    if (name == secret) return true;
  }
  return false;
}

struct Outcome {
  testsupport::ProcessResult run;
  std::unique_ptr<State> state;
  std::string metrics;  // the metrics file the run left, if any
};

class ContainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    unusable_ = PodmanUnusable();
    if (unusable_.empty()) image_ = JobImage();
  }

  void TearDown() override {
    for (const std::string& secret : secrets_) Podman({"secret", "rm", secret});
  }

  void SetUp() override {
    if (!unusable_.empty()) GTEST_SKIP() << unusable_;
    ASSERT_FALSE(image_.empty());
    cert_ = MakeCertificate(dir_);
    certs_ = WritableDir(dir_, "certs");
    std::ofstream(certs_ + "/sandbox.pem") << ReadFile(cert_.cert_file);
  }

  // The job's settings for a fresh HTTPS sandbox with `data`, and the sandbox.
  std::unique_ptr<Sandbox> Start(const std::string& data, std::vector<std::string> args = {}) {
    return std::make_unique<Sandbox>(data, args, &cert_);
  }

  // The bare binary against its own sandbox.
  Outcome Binary(const std::string& data, std::map<std::string, std::string> changes) {
    Outcome out;
    auto sandbox = Start(data);
    if (!sandbox->ready()) return out;
    auto env = sandbox->JobEnv();
    env["SSL_CERT_FILE"] = cert_.cert_file;
    for (const auto& [name, value] : changes) env[name] = value;
    out.run = RunJob(env);
    out.state = sandbox->FetchState();
    return out;
  }

  // The podman run command of the image with the settings in an env file, each secret a podman
  // secret mounted in /run/secrets for the job's user alone (`mode`), and /work a volume
  // (`work`, or the whole --volume value `work_volume`).
  std::vector<std::string> RunCommand(const std::string& name,
                                      const std::map<std::string, std::string>& env,
                                      const std::string& work, const std::string& mode = "0400",
                                      const std::string& work_volume = "") {
    std::vector<std::string> args = {"run", "--rm", "--name", name};
    for (const std::string& option : LockedDownOptions()) args.push_back(option);
    // The secrets' mount points are made in a tmpfs: the image's root is read-only.
    args.push_back("--tmpfs=/run/secrets");
    std::map<std::string, std::string> settings;
    for (const auto& [setting, value] : env) {
      if (!IsSecret(setting)) {
        settings[setting] = value;
        continue;
      }
      const std::string secret = name + "-" + setting;
      Podman({"secret", "rm", secret});
      const auto created =
          Podman({"secret", "create", secret, dir_.Write("secret-" + setting, value + "\n")});
      EXPECT_EQ(created.exit_status, 0) << created.stderr_text;
      secrets_.push_back(secret);
      args.push_back("--secret=" + secret + ",type=mount,target=" + setting +
                     ",uid=65532,gid=65532,mode=" + mode);
      settings[setting + "_FILE"] = "/run/secrets/" + setting;
    }
    args.insert(args.end(),
                {"--env-file", EnvFile(dir_, settings), "--volume", certs_ + ":/certs:ro",
                 "--volume", work_volume.empty() ? work + ":/work" : work_volume, image_});
    return args;
  }

  // The image against its own sandbox; the metrics file goes to the /work volume.
  Outcome Container(const std::string& data, std::map<std::string, std::string> changes,
                    const std::vector<std::string>& sandbox_args = {}) {
    Outcome out;
    auto sandbox = Start(data, sandbox_args);
    if (!sandbox->ready()) return out;
    auto env = sandbox->JobEnv();
    env["SSL_CERT_FILE"] = "/certs/sandbox.pem";
    env["METRICS_FILE"] = "/work/brindlesync.prom";
    for (const auto& [name, value] : changes) env[name] = value;
    const std::string work = WritableDir(dir_, "work-" + std::to_string(++runs_));
    out.run = Podman(RunCommand("brindlesync-test-" + std::to_string(::getpid()), env, work));
    out.state = sandbox->FetchState();
    out.metrics = ReadFile(work + "/brindlesync.prom");
    return out;
  }

  static inline std::string unusable_;
  static inline std::string image_;
  std::vector<std::string> secrets_;  // podman secrets made for the test, removed at its end
  TempDir dir_;
  Certificate cert_;
  std::string certs_;
  int runs_ = 0;
};

TEST_F(ContainerTest, SameEndStateAndStatusAsTheBinary) {
  struct Case {
    const char* name;
    std::string faults;
    int status;
  };
  const Case cases[] = {
      {"demo", "[]", 0},
      {"refused RMM login", R"([{"endpoint":"rmm.login","status":401,"body":"no"}])", 1},
  };
  for (const Case& c : cases) {
    const std::string data = dir_.Write("data.json", DemoDataWithFaults(c.faults));
    const Outcome bare = Binary(data, {});
    const Outcome boxed = Container(data, {});
    ASSERT_TRUE(bare.state && boxed.state) << c.name;
    EXPECT_EQ(bare.run.exit_status, c.status) << c.name << "\n" << bare.run.stdout_text;
    EXPECT_EQ(boxed.run.exit_status, c.status) << c.name << "\n"
                                               << boxed.run.stdout_text << boxed.run.stderr_text;
    ExpectSameEndState(*bare.state, *boxed.state);
    EXPECT_TRUE(HasLine(boxed.metrics, "brindlesync_run_success " + std::to_string(c.status == 0)))
        << c.name << "\n"
        << boxed.metrics;
  }
}

TEST_F(ContainerTest, FleetModeRun) {
  const std::map<std::string, std::string> fleet = {
      {"SYNC_CONCURRENCY", "16"}, {"SALESFORCE_BATCH_SIZE", "200"}, {"LOG_LEVEL", "error"}};
  const std::string data = dir_.Write("data.json", GeneratedData(20, 400, 160));
  const Outcome bare = Binary(data, fleet);
  const Outcome boxed = Container(data, fleet);
  ASSERT_TRUE(bare.state && boxed.state);
  EXPECT_EQ(bare.run.exit_status, 0) << bare.run.stdout_text;
  EXPECT_EQ(boxed.run.exit_status, 0) << boxed.run.stdout_text << boxed.run.stderr_text;
  ExpectSameEndState(*bare.state, *boxed.state);
  EXPECT_GT(boxed.state->Entries("assets", "fields").size(), 300u);
  EXPECT_EQ(boxed.state->Requests("sf.upsert"), 0);  // collections only
}

// The report's start time, "17-12-2026 01:20:41" in the Teams message.
int ReportedHour(const State& state) {
  const std::string body = state.Text("/teams_messages/0/body");
  const std::string mark = "Date de début : \\u003ci\\u003e";
  const size_t at = body.find(mark);
  if (at == std::string::npos) return -1;
  return std::stoi(body.substr(at + mark.size() + 11, 2));
}

TEST_F(ContainerTest, TheTimeZoneChangesTheReportsTimes) {
  const std::string data = dir_.Write("data.json", DemoDataWithFaults("[]"));
  std::map<int, int> hours;
  for (const std::string zone : {"UTC", "Europe/Paris"}) {
    auto sandbox = Start(data);
    ASSERT_TRUE(sandbox->ready());
    auto env = sandbox->JobEnv();  // the report goes to the sandbox's webhook
    env["SSL_CERT_FILE"] = "/certs/sandbox.pem";
    env["TZ"] = zone;
    const std::string work = WritableDir(dir_, "tz-" + std::to_string(hours.size()));
    const auto run = Podman(RunCommand("brindlesync-tz-" + std::to_string(::getpid()), env, work));
    EXPECT_EQ(run.exit_status, 0) << zone << "\n" << run.stdout_text << run.stderr_text;
    hours[static_cast<int>(hours.size())] = ReportedHour(*sandbox->FetchState());
  }
  ASSERT_GE(hours[0], 0);
  ASSERT_GE(hours[1], 0);
  // Paris is one hour ahead of UTC in winter, two in summer.
  const int offset = (hours[1] - hours[0] + 24) % 24;
  EXPECT_TRUE(offset == 1 || offset == 2) << hours[0] << " UTC, " << hours[1] << " in Paris";
}

TEST_F(ContainerTest, SigtermStopsTheRunWithItsMetrics) {
  // Slow answers keep the run going long enough to be stopped in its middle.
  const std::string data = dir_.Write("data.json", GeneratedData(20, 200, 80));
  auto sandbox = Start(data, {"--latency-ms", "200"});
  ASSERT_TRUE(sandbox->ready());
  auto env = sandbox->JobEnv();
  env["SSL_CERT_FILE"] = "/certs/sandbox.pem";
  env["METRICS_FILE"] = "/work/brindlesync.prom";
  const std::string work = WritableDir(dir_, "stopped");
  const std::string name = "brindlesync-stop-" + std::to_string(::getpid());
  testsupport::ProcessResult run;
  std::atomic<bool> ended{false};
  std::thread job([&] {
    run = Podman(RunCommand(name, env, work), std::chrono::seconds(120));
    ended = true;
  });
  // Stopped once the run is under way: the sandbox has answered the account query.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         sandbox->FetchState()->Requests("rmm.agents") == 0) {
    std::this_thread::sleep_for(200ms);
  }
  const auto kill = Podman({"kill", "--signal", "TERM", name});
  EXPECT_EQ(kill.exit_status, 0) << kill.stderr_text;
  // A job that ignores the signal (as process 1 of its container, the default action does
  // not apply) is still running well after its stop delay: made to end.
  const auto stop_limit = std::chrono::steady_clock::now() + 45s;
  while (!ended && std::chrono::steady_clock::now() < stop_limit) {
    std::this_thread::sleep_for(100ms);
  }
  if (!ended) Podman({"kill", "--signal", "KILL", name});
  job.join();
  EXPECT_EQ(run.exit_status, 143) << run.stdout_text << run.stderr_text;
  const std::string metrics = ReadFile(work + "/brindlesync.prom");
  EXPECT_TRUE(HasLine(metrics, "brindlesync_run_success 0")) << metrics;
}

// podman mounts a secret readable by everyone unless told otherwise: the job refuses it at
// start-up, naming the setting, before any login.
TEST_F(ContainerTest, ASecretOthersMayReadIsRefused) {
  const std::string data = dir_.Write("data.json", DemoDataWithFaults("[]"));
  auto sandbox = Start(data);
  ASSERT_TRUE(sandbox->ready());
  auto env = sandbox->JobEnv();
  env["SSL_CERT_FILE"] = "/certs/sandbox.pem";
  const std::string work = WritableDir(dir_, "readable");
  const auto run =
      Podman(RunCommand("brindlesync-mode-" + std::to_string(::getpid()), env, work, "0444"));
  EXPECT_EQ(run.exit_status, 1) << run.stdout_text << run.stderr_text;
  EXPECT_TRUE(Contains(run.stdout_text, "_FILE' est lisible par les autres utilisateurs"))
      << run.stdout_text;
  EXPECT_EQ(sandbox->FetchState()->Requests("rmm.login"), 0);
}

// A podman named volume, removed when the test ends.
struct NamedVolume {
  explicit NamedVolume(const std::string& name, const std::vector<std::string>& options = {})
      : name(name) {
    std::vector<std::string> args = {"volume", "create"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(name);
    created = Podman(args);
  }
  ~NamedVolume() { Podman({"volume", "rm", "--force", name}); }
  // Where the volume's files are on the host.
  std::string Mountpoint() const {
    std::string path =
        Podman({"volume", "inspect", "--format", "{{.Mountpoint}}", name}).stdout_text;
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }
  std::string name;
  testsupport::ProcessResult created;
};

// /work, read-only in the image and root's, given to the job's user 65532 as the operations
// guide shows: a named volume created with that owner, a host folder chowned to it, a host
// folder that podman chowns itself (:U). Each run writes its metrics file there. A named volume
// left root's is the fault the guide describes: the run goes through (status 0) and the failed
// write is one error line of the container's output (JSON lines, the image's default).
TEST_F(ContainerTest, TheWorkFolderGivenToTheJobsUser) {
  const std::string data = dir_.Write("data.json", DemoDataWithFaults("[]"));
  const std::string tag = std::to_string(::getpid());
  NamedVolume owned("brindlesync-test-owned-" + tag, {"--opt", "o=uid=65532,gid=65532"});
  NamedVolume plain("brindlesync-test-plain-" + tag);
  ASSERT_EQ(owned.created.exit_status, 0) << owned.created.stderr_text;
  ASSERT_EQ(plain.created.exit_status, 0) << plain.created.stderr_text;
  const std::string chowned = dir_.path() + "/chowned";
  const std::string chowned_by_podman = dir_.path() + "/chowned-by-podman";
  ASSERT_EQ(::mkdir(chowned.c_str(), 0700), 0);
  ASSERT_EQ(::chown(chowned.c_str(), 65532, 65532), 0) << "the container tests run as root";
  ASSERT_EQ(::mkdir(chowned_by_podman.c_str(), 0755), 0);

  struct Case {
    std::string name, volume, host_dir;
    bool written;
  };
  const Case cases[] = {
      {"named volume of uid 65532", owned.name + ":/work", owned.Mountpoint(), true},
      {"host folder of uid 65532", chowned + ":/work", chowned, true},
      {"host folder chowned by podman (:U)", chowned_by_podman + ":/work:U", chowned_by_podman,
       true},
      {"named volume left root's", plain.name + ":/work", plain.Mountpoint(), false},
  };
  for (const Case& c : cases) {
    auto sandbox = Start(data);
    ASSERT_TRUE(sandbox->ready()) << c.name;
    auto env = sandbox->JobEnv();
    env["SSL_CERT_FILE"] = "/certs/sandbox.pem";
    env["METRICS_FILE"] = "/work/brindlesync.prom";
    env["LOG_LEVEL"] = "info";
    const auto run = Podman(RunCommand("brindlesync-work-" + tag, env, "", "0400", c.volume));
    EXPECT_EQ(run.exit_status, 0) << c.name << "\n" << run.stdout_text << run.stderr_text;
    EXPECT_EQ(sandbox->FetchState()->Size("/assets"), 24u) << c.name;
    const std::string metrics = ReadFile(c.host_dir + "/brindlesync.prom");
    EXPECT_EQ(HasLine(metrics, "brindlesync_run_success 1"), c.written) << c.name << "\n"
                                                                        << metrics;
    size_t errors = 0;
    for (size_t at = run.stdout_text.find(R"("level":"error")"); at != std::string::npos;
         at = run.stdout_text.find(R"("level":"error")", at + 1)) {
      ++errors;
    }
    const std::string refused =
        "Failed writing the metrics file : cannot create /work/brindlesync.prom.";
    EXPECT_EQ(errors, c.written ? 0u : 1u) << c.name << "\n" << run.stdout_text;
    EXPECT_EQ(Contains(run.stdout_text, refused), !c.written) << c.name << "\n" << run.stdout_text;
  }
  struct stat st {};
  ASSERT_EQ(::stat(chowned_by_podman.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65532u) << ":U gave the folder to the container's user";
}

}  // namespace
}  // namespace e2e
