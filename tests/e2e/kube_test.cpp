// The CronJob's pod as Kubernetes would start it: the example tenant's overlay rendered with
// `kubectl kustomize` (its ConfigMap generated from an env file holding the sandbox's settings,
// its Secret from files holding the sandbox's secrets), its pod template run by `podman kube
// play` with the job's image, against the sandbox. The secrets reach the job as files only. The
// run ends with status 0, leaves the end state of the bare binary, and pushes its metrics under
// the tenant's name to a Pushgateway; the pod carries the tenant's label, and its log, no
// progress bar.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"
#include "e2e/podman.hpp"
#include "e2e/pushgateway.hpp"

namespace e2e {
namespace {

std::string SourceDir() {
  const char* dir = std::getenv("BRINDLESYNC_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : E2E_DEFAULT_SOURCE_DIR;
}

testsupport::ProcessResult Tool(const std::vector<std::string>& argv) {
  testsupport::ProcessOptions options;
  options.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};
  options.time_limit = std::chrono::seconds(120);
  return testsupport::RunProcess(argv, options);
}

bool IsSecret(const std::string& name) {
  for (const char* secret : {"RMM_PASSWORD", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN",
                             "SALESFORCE_CLIENT_SECRET", "TEAMS_URL", "METRICS_PUSHGATEWAY_URL"}) {
    if (name == secret) return true;
  }
  return false;
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class KubeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = PodmanUnusable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/bin/kubectl", "/usr/bin/node"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_TRUE(std::filesystem::exists(SourceDir() + "/tests/kubernetes/node_modules/js-yaml"))
        << "the npm packages of tests/kubernetes are missing: run scripts/deps.sh";
    image_ = JobImage();
    ASSERT_FALSE(image_.empty());
  }

  // The example tenant's overlay rendered with the sandbox's settings as the tenant's env file,
  // and its secrets as the tenant's secret files.
  std::string Render(const std::map<std::string, std::string>& settings) {
    namespace fs = std::filesystem;
    const fs::path tree = fs::path(dir_.path()) / "kubernetes";
    fs::copy(SourceDir() + "/deploy/kubernetes", tree, fs::copy_options::recursive);
    const fs::path overlay = tree / "overlays/example-tenant";
    std::ofstream env(overlay / "brindlesync.env");
    for (const auto& [name, value] : settings) {
      if (IsSecret(name)) {
        std::ofstream(overlay / "secrets" / name) << value << "\n";
      } else {
        env << name << "=" << value << "\n";
      }
    }
    env.close();
    const auto render =
        Tool({"/usr/bin/kubectl", "kustomize", (tree / "overlays/example-tenant").string()});
    EXPECT_EQ(render.exit_status, 0) << render.stderr_text;
    return dir_.Write("rendered.yaml", render.stdout_text);
  }

  std::string image_;
  TempDir dir_;
};

TEST_F(KubeTest, TheCronJobsPodRunsAgainstTheSandbox) {
  const std::string data = DemoDataFile();
  // The bare binary's end state, for comparison.
  std::unique_ptr<State> expected;
  {
    Sandbox sandbox(data);
    ASSERT_TRUE(sandbox.ready());
    const auto run = RunJob(sandbox.JobEnv());
    EXPECT_EQ(run.exit_status, 0);
    expected = sandbox.FetchState();
  }

  Sandbox sandbox(data);
  ASSERT_TRUE(sandbox.ready());
  std::unique_ptr<Pushgateway> gateway;
  std::vector<std::string> overrides;
  if (Pushgateway::Installed()) {
    gateway = std::make_unique<Pushgateway>();
    ASSERT_TRUE(gateway->ready());
    overrides.push_back("METRICS_PUSHGATEWAY_URL=" + gateway->url());
  }
  const std::string rendered = Render(sandbox.JobEnv());
  const std::string pod = "brindlesync-example-tenant-" + std::to_string(::getpid());
  std::vector<std::string> convert = {
      "/usr/bin/node", SourceDir() + "/tests/kubernetes/pod.mjs", rendered, dir_.path(), pod,
      image_};
  convert.insert(convert.end(), overrides.begin(), overrides.end());
  const auto converted = Tool(convert);
  ASSERT_EQ(converted.exit_status, 0) << converted.stderr_text;

  const std::string manifest = dir_.path() + "/pod.yaml";
  // Whatever happens next, the pod goes.
  struct CleanUp {
    std::string manifest;
    ~CleanUp() { Podman({"kube", "down", manifest}); }
  } clean_up{manifest};
  const auto played = Podman({"kube", "play", "--network", "host", manifest});
  ASSERT_EQ(played.exit_status, 0) << played.stdout_text << played.stderr_text;
  const std::string container = pod + "-brindlesync";
  const auto waited = Podman({"wait", container});
  const auto logs = Podman({"logs", container});
  const auto inspected = Podman({"inspect", "--format", "{{.Config.User}}", container});
  const auto environment = Podman({"inspect", "--format", "{{json .Config.Env}}", container});
  const auto labelled =
      Podman({"pod", "inspect", "--format", "{{index .Labels \"brindlesync.io/tenant\"}}", pod});

  EXPECT_EQ(Trim(waited.stdout_text), "0")
      << waited.stderr_text << logs.stdout_text << logs.stderr_text;
  EXPECT_TRUE(Trim(inspected.stdout_text).starts_with("65532")) << inspected.stdout_text;
  // The secrets came as files: none is in the container's environment, each file setting is.
  for (const auto& [name, value] : sandbox.JobEnv()) {
    if (!IsSecret(name)) continue;
    EXPECT_EQ(environment.stdout_text.find("\"" + name + "="), std::string::npos) << name;
    EXPECT_EQ(environment.stdout_text.find(value), std::string::npos) << name;
    EXPECT_NE(environment.stdout_text.find("\"" + name + "_FILE=/run/secrets/brindlesync/"),
              std::string::npos)
        << name << ": " << environment.stdout_text;
  }
  EXPECT_EQ(Trim(labelled.stdout_text), "example-tenant") << labelled.stderr_text;
  // PROGRESS_BAR=auto, and a pod's log is no terminal: log lines only.
  const std::string log = logs.stdout_text + logs.stderr_text;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(log.find("Computing data for each Organization"), std::string::npos) << log;
  EXPECT_NE(log.find("[larkspur]"), std::string::npos) << log;
  ExpectSameEndState(*expected, *sandbox.FetchState());
  if (gateway) {
    const std::string group = GroupSamples(gateway->Metrics(), "example-tenant");
    EXPECT_EQ(SampleOf(group, "brindlesync_run_success"), 1) << logs.stdout_text;
  }
}

}  // namespace
}  // namespace e2e
