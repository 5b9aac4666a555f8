#pragma once

// The job's two loggers.
//
// The leveled logger (one process-wide instance, `platform::Log()`) prints
//   "[INFO] 2024/03/05 07:04 message\n"
// on standard output, filtered by level; a printed fatal event ends the process with status 1.
// The plain logger (`platform::Plain()`) prints
//   "2024/03/05 07:04:09 message\n"
// on standard error, whatever the level; its fatal print also ends the process with status 1.
// In both, control characters of the message are written escaped (platform/log_escape.hpp), so
// that outside text in a line cannot drive the terminal.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/log_format.hpp"
#include "platform/mutex.hpp"
#include "platform/output.hpp"
#include "platform/text.hpp"

namespace platform {

enum class Level : int { Disable = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5 };

// "disable"/"disabled", "fatal", "error", "warn"/"warning", "info", "debug", compared without
// regard to case; any other text gives Disable.
Level LevelFromName(std::string_view name);

// Ends the process at once with the given status. Flushes nothing but stdio's buffers and runs
// no static destructors, so that other threads still at work cannot trip over them.
[[noreturn]] void ExitNow(int status);

using ExitFunction = std::function<void(int)>;

class LeveledLogger {
 public:
  LeveledLogger(Output& out, const Clock& clock, bool colour, ExitFunction exit = ExitNow);

  void SetLevel(Level level);
  void SetLevelByName(std::string_view name) { SetLevel(LevelFromName(name)); }
  // The form of every line from now on (text by default); json and journal lines have no colour.
  void SetFormat(LogFormat format) { format_ = format; }
  Level GetLevel() const;

  // log-values: the values' text forms, a blank only between two neighbouring non-texts.
  template <class... Args>
  void Log(Level level, const Args&... values) {
    NoteFatal(level);
    if (!Enabled(level) && !Collects(level)) return;
    Emit(level, JoinLogValues(ToTextValues(values...)));
  }
  // log-with-format: the format with its placeholders filled (unchanged without values).
  template <class... Args>
  void Logf(Level level, std::string_view format, const Args&... values) {
    NoteFatal(level);
    if (!Enabled(level) && !Collects(level)) return;
    if constexpr (sizeof...(values) == 0) {
      Emit(level, std::string(format));
    } else {
      Emit(level, Sprintf(format, values...));
    }
  }

  template <class... Args>
  void Fatal(const Args&... v) {
    Log(Level::Fatal, v...);
  }
  template <class... Args>
  void Error(const Args&... v) {
    Log(Level::Error, v...);
  }
  template <class... Args>
  void Warn(const Args&... v) {
    Log(Level::Warn, v...);
  }
  template <class... Args>
  void Info(const Args&... v) {
    Log(Level::Info, v...);
  }
  template <class... Args>
  void Debug(const Args&... v) {
    Log(Level::Debug, v...);
  }
  template <class... Args>
  void Fatalf(std::string_view f, const Args&... v) {
    Logf(Level::Fatal, f, v...);
  }
  template <class... Args>
  void Errorf(std::string_view f, const Args&... v) {
    Logf(Level::Error, f, v...);
  }
  template <class... Args>
  void Warnf(std::string_view f, const Args&... v) {
    Logf(Level::Warn, f, v...);
  }
  template <class... Args>
  void Infof(std::string_view f, const Args&... v) {
    Logf(Level::Info, f, v...);
  }
  template <class... Args>
  void Debugf(std::string_view f, const Args&... v) {
    Logf(Level::Debug, f, v...);
  }

  bool Enabled(Level level) const;

  // While a collector is set, a fatal event (whatever the level) is handed to it, its message
  // unescaped, instead of being printed and ending the process: the caller goes on as under the
  // level disable. The check (brindlesync --check) reports every refusal of start-up this way;
  // an empty function ends the collection.
  void CollectFatals(std::function<void(const std::string& message)> collector);

  // Whether a fatal event was logged, printed or not. Under the level disable a fatal event
  // neither prints nor ends the process, but the run it happened in still failed: its end asks.
  bool FatalLogged() const { return fatalLogged_.load(); }

  // The whole line for a message, as it is written (exposed for tests).
  std::string FormatLine(Level level, std::string_view message) const;

 private:
  void Emit(Level level, const std::string& message);
  bool Collects(Level level) const;
  void NoteFatal(Level level) {
    if (level == Level::Fatal) fatalLogged_ = true;
  }

  // Whole lines, one at a time.
  Output& out_ GUARDED_BY(mu_);
  const Clock& clock_;
  bool colour_;
  std::atomic<LogFormat> format_{LogFormat::Text};
  std::atomic<bool> fatalLogged_{false};
  ExitFunction exit_;
  mutable Mutex mu_;
  Level level_ GUARDED_BY(mu_) = Level::Info;
  std::function<void(const std::string&)> collector_ GUARDED_BY(mu_);
};

class PlainLogger {
 public:
  PlainLogger(Output& out, const Clock& clock, ExitFunction exit = ExitNow);

  // print-values: one blank between every two values.
  template <class... Args>
  void Print(const Args&... values) {
    Emit(JoinWithBlanks(ToTextValues(values...)));
  }
  // print-with-format.
  template <class... Args>
  void Printf(std::string_view format, const Args&... values) {
    Emit(Sprintf(format, values...));
  }
  // fatal print-values: prints, then ends the process with status 1.
  template <class... Args>
  void Fatal(const Args&... values) {
    Emit(JoinWithBlanks(ToTextValues(values...)), Level::Fatal);
    exit_(1);
  }

  // The form of every line from now on (text by default); a plain line is of the level info,
  // but for Fatal's.
  void SetFormat(LogFormat format) { format_ = format; }

  std::string FormatLine(std::string_view message, Level level = Level::Info) const;

 private:
  void Emit(const std::string& message, Level level = Level::Info);
  std::atomic<LogFormat> format_{LogFormat::Text};

  // Whole lines, one at a time.
  Output& out_ GUARDED_BY(mu_);
  const Clock& clock_;
  ExitFunction exit_;
  Mutex mu_;
};

// The process-wide loggers, on standard output and standard error. Colour is decided once, when
// the leveled logger is made, from whether standard output is a terminal.
LeveledLogger& Log();
PlainLogger& Plain();

// Work that must still be done when a fatal event ends the process at once (the run's metrics
// file): set at start-up, before any task exists, replacing any earlier one. The loggers run it
// once, with the exit status, before they end the process; a later fatal end (another task's)
// waits for the first to finish and does nothing more.
void SetBeforeFatalExit(std::function<void(int status)> work);
void RunBeforeFatalExit(int status);

// For tests, and for the check, whose standard output holds its own lines: while it lives, the
// process-wide loggers write to the given outputs instead of the
// standard streams (nullptr leaves that logger as it is); the previous targets come back when it
// is destroyed. The outputs must outlive every line written meanwhile.
class ScopedLogCapture {
 public:
  ScopedLogCapture(Output* leveled, Output* plain);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  Output* previous_leveled_;
  Output* previous_plain_;
};

}  // namespace platform
