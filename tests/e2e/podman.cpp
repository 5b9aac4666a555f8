/*
 * Runs podman for the end-to-end tests: checks that containers can run here, provides an image of
 * the job's binary, prepares what a container is started with, and compares the sandbox states two
 * runs left. The podman commands issued here all go through Podman(), which fixes their
 * environment and working directory. JobImage() remembers its tag within the process; between
 * processes, podman's image store holds the result and a file lock orders the builds.
 */
#include "e2e/podman.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

namespace e2e {

namespace {

constexpr const char* kPodman = "/usr/bin/podman";

// A variable set to nothing counts as unset and gives the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string SourceDir() { return EnvOr("BRINDLESYNC_SOURCE_DIR", E2E_DEFAULT_SOURCE_DIR); }
std::string ContainersConf() { return SourceDir() + "/.cache/containers/containers.conf"; }

std::vector<std::string> ToolEnv() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
          "HOME=" + EnvOr("HOME", "/root"), "CONTAINERS_CONF=" + ContainersConf()};
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Returns the reason podman cannot be used, or an empty string. Empty also comes back when the
// configuration is missing, but the test has then already been marked failed.
std::string PodmanUnusable() {
  if (::access(kPodman, X_OK) != 0) return "podman is not installed (scripts/deps.sh installs it)";
  // Not a reason to skip: podman is there, the project's set-up is incomplete.
  if (::access(ContainersConf().c_str(), R_OK) != 0) {
    ADD_FAILURE() << ContainersConf() << " is missing: run scripts/deps.sh, which writes it";
    return "";
  }
  // An installed podman may still be unable to run on this host, so it has to answer a real
  // command first.
  const auto info =
      Podman({"info", "--format", "{{.Host.OCIRuntime.Name}}"}, std::chrono::seconds(60));
  if (info.exit_status != 0) return "podman cannot run here: " + FirstLine(info.stderr_text);
  return "";
}

testsupport::ProcessResult Podman(const std::vector<std::string>& args,
                                  std::chrono::seconds limit) {
  testsupport::ProcessOptions options;
  options.env = ToolEnv();
  options.time_limit = limit;
  // `podman kube play` builds an image itself when a folder named like it (build/brindlesync,
  // beside a build's binary) lies in the working directory, whatever --build says.
  options.cwd = "/";
  std::vector<std::string> argv = {kPodman};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProcess(argv, options);
}

// Returns the image's tag. A build that fails is not tried again, because the lambda returns
// normally and call_once counts it as done; each later call gets the empty string and adds its own
// failure.
std::string JobImage() {
  // Once per test program: the binary does not change while it runs.
  static std::once_flag once;
  static std::string image;
  std::call_once(once, [] {
    const std::string binary = EnvOr("BRINDLESYNC_BIN", E2E_DEFAULT_BIN);
    testsupport::ProcessOptions options;
    options.env = ToolEnv();
    const auto sum = testsupport::RunProcess({"/usr/bin/sha256sum", binary}, options);
    if (sum.exit_status != 0 || sum.stdout_text.size() < 16) return;
    // The tag carries the first 16 hex digits of the binary's SHA-256, so an unchanged binary
    // finds its image again and a rebuilt one gets a new tag.
    const std::string tag = "localhost/brindlesync:test-" + sum.stdout_text.substr(0, 16);
    // Test programs that CTest runs side by side build the image once, one after the other.
    const int lock = ::open((SourceDir() + "/.cache/containers/image.lock").c_str(),
                            O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Closing the descriptor releases the lock on every return path. O_CLOEXEC matters here: a
    // child that inherited the descriptor would keep the lock held after this close.
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) ::close(fd);
      }
    } unlock{lock};
    // Asked only after the lock step, so a program that waited finds the image the first one
    // built.
    if (Podman({"image", "exists", tag}).exit_status == 0) {
      image = tag;
      return;
    }
    // Images of earlier binaries are of no more use.
    const auto old = Podman({"images", "--format", "{{.Repository}}:{{.Tag}}", "--filter",
                             "reference=localhost/brindlesync:test-*"});
    std::istringstream names(old.stdout_text);
    for (std::string name; std::getline(names, name);) {
      if (!name.empty() && name != tag) Podman({"rmi", "--force", name});
    }
    TempDir dir;
    options.time_limit = std::chrono::minutes(5);
    const auto built =
        testsupport::RunProcess({"/bin/bash", SourceDir() + "/scripts/image.sh", "--binary", binary,
                                 "--tag", tag, "--output", dir.path() + "/image.oci.tar"},
                                options);
    if (built.exit_status == 0)
      image = tag;
    else
      ADD_FAILURE() << "scripts/image.sh failed:\n" << built.stdout_text << built.stderr_text;
  });
  if (image.empty()) ADD_FAILURE() << "no image of the job";
  return image;
}

std::vector<std::string> LockedDownOptions() {
  return {"--read-only", "--cap-drop=all", "--security-opt=no-new-privileges", "--user=65532:65532",
          "--network=host"};
}

// Podman reads one NAME=value per line and takes quotes literally, so values go in unquoted and
// must not contain a line feed.
std::string EnvFile(const TempDir& dir, const std::map<std::string, std::string>& env) {
  std::string text;
  for (const auto& [name, value] : env) text += name + "=" + value + "\n";
  return dir.Write("job.env", text);
}

// Open to everyone because the container's user, 65532, need not be the directory's owner.
std::string WritableDir(const TempDir& dir, const std::string& name) {
  const std::string path = dir.path() + "/" + name;
  ::mkdir(path.c_str(), 0777);
  ::chmod(path.c_str(), 0777);  // whatever the umask
  return path;
}

// Of the requests, only the number sent to Teams is compared; other traffic may differ.
void ExpectSameEndState(const State& expected, const State& actual) {
  for (const auto& [table, member] : std::vector<std::pair<std::string, std::string>>{
           {"organizations", "record"}, {"users", "record"}, {"assets", "fields"}}) {
    EXPECT_EQ(expected.Entries(table, member), actual.Entries(table, member)) << table;
  }
  EXPECT_EQ(expected.Requests("teams"), actual.Requests("teams"));
}

}  // namespace e2e
