#pragma once

#include <string>
#include <string_view>
#include "platform/mutex.hpp"

namespace platform {

// Where a logger or a progress bar writes. Each Write is one whole piece of output.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Writes straight to a file descriptor (no stdio buffer, so nothing is lost when the process
// ends at once after a fatal event).
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Keeps what is written, for tests.
class StringOutput final : public Output {
 public:
  void Write(std::string_view bytes) override {
    MutexLock lock(mu_);
    text_.append(bytes);
  }
  std::string Text() const {
    MutexLock lock(mu_);
    return text_;
  }
  void Clear() {
    MutexLock lock(mu_);
    text_.clear();
  }

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// The process's standard output and standard error streams (kept with the loggers, log.cpp).
Output& StdoutOutput();
Output& StderrOutput();

}  // namespace platform
