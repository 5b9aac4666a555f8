#pragma once

// Runs brindlesync-sandbox as a child process for the length of a test: starts it, waits for
// its "sandbox listening on <URL>" line, and stops it with SIGTERM.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sandboxtest {

class SandboxProcess {
 public:
  // Starts the sandbox binary (SandboxBinary()) with `args`; fails the test when it does not
  // print its ready line within a generous limit.
  explicit SandboxProcess(const std::vector<std::string>& args);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool ready() const { return !base_url_.empty(); }
  const std::string& base_url() const { return base_url_; }
  // With --port-per-service, each service's own address ("rmm", "salesforce", "teams").
  const std::map<std::string, std::string>& services() const { return services_; }
  int port() const;

  // Sends SIGTERM and waits (bounded) for the end; gives the exit status, 128 + signal number
  // when a signal ended it, or -1 when it had to be killed.
  int Stop();

 private:
  pid_t pid_ = -1;
  std::string base_url_;
  std::map<std::string, std::string> services_;
};

// Sends `request` (the whole HTTP/1.1 request, which should ask for "Connection: close") to
// 127.0.0.1:port as it is, and gives the whole answer; for requests httplib's client would
// change, such as a body without a Content-Type.
std::string RawExchange(int port, const std::string& request);

// The path of the sandbox binary: BRINDLESYNC_SANDBOX, else the one this test was built with.
std::string SandboxBinary();

// A fresh temporary directory, removed by the caller's TempDir destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `text` to a file of the directory and gives its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A SOQL text as a query value: letters, digits and "-_.~" kept, a space as "+", the rest %XX.
std::string EscapeQuery(const std::string& text);

}  // namespace sandboxtest
