/*
 * Runs the sandbox program as a child process for the tests and offers small helpers for talking
 * to it. The constructor forks, then reads the child's standard output through a pipe until the
 * ready line is complete, and takes the base URL and the per-service URLs from that text. Stop
 * ends the child and reports how it exited; the destructor calls it too. The helpers send raw
 * bytes to a local port, keep files in a temporary directory and escape query text.
 */
#include "sandbox_process.hpp"

#include <cctype>
#include <cstdio>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sandboxtest {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr std::string_view kReadyPrefix = "sandbox listening on ";
constexpr std::string_view kServicePrefix = "sandbox serving ";

}  // namespace

// The environment variable wins over the path built in, and an empty one counts as unset.
std::string SandboxBinary() {
  const char* path = std::getenv("BRINDLESYNC_SANDBOX");
  if (path && *path) return path;
#ifdef BRINDLESYNC_SANDBOX_PATH
  return BRINDLESYNC_SANDBOX_PATH;
#else
  return "";
#endif
}

SandboxProcess::SandboxProcess(const std::vector<std::string>& args) {
  const std::string binary = SandboxBinary();
  if (binary.empty()) {
    ADD_FAILURE() << "BRINDLESYNC_SANDBOX is not set";
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here on; execv needs the null
  // at the end.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    _exit(127);
  }
  // While the parent held this end open, read would never report the end of the output if the
  // child died.
  close(fds[1]);
  // Read up to the ready line, bounded in time; the child closing the pipe ends the wait too.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  // The newline is required so that a URL that has only half arrived is not taken.
  const auto ready = [&line] {
    const size_t at = line.find(kReadyPrefix);
    return at != std::string::npos && (at == 0 || line[at - 1] == '\n') &&
           line.find('\n', at) != std::string::npos;
  };
  while (!ready()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // "sandbox serving rmm on URL" for each service's own port, then "sandbox listening on URL".
  std::istringstream lines(line);
  for (std::string one; std::getline(lines, one);) {
    if (one.starts_with(kReadyPrefix)) base_url_ = one.substr(kReadyPrefix.size());
    // In "sandbox serving rmm on URL" the prefix has 16 characters and " on " starts at 19, so the
    // name is 3 long and the URL starts at 23.
    const size_t on = one.find(" on ");
    if (one.starts_with(kServicePrefix) && on != std::string::npos) {
      services_[one.substr(kServicePrefix.size(), on - kServicePrefix.size())] = one.substr(on + 4);
    }
  }
}

SandboxProcess::~SandboxProcess() { Stop(); }

// Without a base URL, rfind gives npos, which plus 1 wraps to 0, and the result is port 0.
int SandboxProcess::port() const {
  return std::atoi(base_url_.substr(base_url_.rfind(':') + 1).c_str());
}

// Returns the exit code, or 128 plus the signal number, so 143 for SIGTERM. It returns -1 if
// nothing runs or the child had to be killed. Clearing pid_ makes a second call harmless.
int SandboxProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string RawExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // Read until the server closes, bounded in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // poll waits a second at most, so the deadline is checked even when the server stays silent.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "sandbox-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place. On failure path_ stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string file = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

std::string EscapeQuery(const std::string& text) {
  std::string out;
  // unsigned char keeps bytes above 127 valid for isalnum and two digits long: é in UTF-8 becomes
  // %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace sandboxtest
