#pragma once

// podman for the container tests: whether it can run here at all, the job's image (built once
// per job binary by scripts/image.sh and reused), and podman commands with the project's own
// settings (CONTAINERS_CONF: .cache/containers/containers.conf, written by scripts/deps.sh).

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"

namespace e2e {

// Why podman cannot run containers on this machine ("" when it can): no podman, or `podman info`
// failing. A missing settings file is a test failure, not a reason.
std::string PodmanUnusable();

// Runs podman with these arguments, bounded in time.
testsupport::ProcessResult Podman(const std::vector<std::string>& args,
                                  std::chrono::seconds limit = std::chrono::seconds(180));

// The image of the job binary under test (BRINDLESYNC_BIN), built by scripts/image.sh unless
// local storage already holds it; "" and a test failure when it cannot be built.
std::string JobImage();

// The options of every job container: read-only root, no capability, no privilege gain, the
// non-root user, the host's network (the sandbox listens on 127.0.0.1).
std::vector<std::string> LockedDownOptions();

// `env` as a podman --env-file (NAME=value lines, taken literally) in `dir`; gives its path.
std::string EnvFile(const TempDir& dir, const std::map<std::string, std::string>& env);

// A directory of `dir` that the container's user may write to, for a volume.
std::string WritableDir(const TempDir& dir, const std::string& name);

// Fails the test unless both states hold the same organisations, users, assets and reports.
void ExpectSameEndState(const State& expected, const State& actual);

}  // namespace e2e
