#pragma once

// Debian's prometheus-pushgateway as a separate process on 127.0.0.1, for the length of a test:
// the real gateway the job pushes its metrics to. Its groups live in memory only.

#include <sys/types.h>

#include <string>

#include "e2e/fixture.hpp"

namespace e2e {

class Pushgateway {
 public:
  // The Debian package's binary.
  static constexpr const char* kBinary = "/usr/bin/prometheus-pushgateway";
  static bool Installed();

  // Starts the gateway on a free loopback port; fails the test when it does not say where it
  // listens within a generous limit.
  Pushgateway();
  ~Pushgateway();
  Pushgateway(const Pushgateway&) = delete;
  Pushgateway& operator=(const Pushgateway&) = delete;

  bool ready() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }

  // GET /metrics: every group's samples, with the gateway's own.
  std::string Metrics() const;
  // PUT of `text` to the group at `path` ("/metrics/job/x"); the answer's status, 0 on failure.
  int Put(const std::string& path, const std::string& text) const;

  // Stops the gateway's process (SIGSTOP), or lets it go on (SIGCONT). Paused, it hangs as a
  // gateway can: the kernel still takes connections and requests for it, nothing answers them.
  void Pause() const;
  void Resume() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
};

// The lines of the gateway's /metrics text that belong to the brindlesync group of `instance`
// (its job and instance labels), comments left out.
std::string GroupSamples(const std::string& metrics, const std::string& instance);

// The value of the first sample whose line starts with `series` and a blank or a "{"
// continuing its labels, or -1 when there is none.
double SampleOf(const std::string& samples, const std::string& series);

}  // namespace e2e
