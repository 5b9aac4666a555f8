#include "platform/log.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "platform/localtime.hpp"
#include "platform/log_escape.hpp"
#include "platform/no_destructor.hpp"
#include "platform/strings.hpp"

namespace platform {

namespace {

const char* Tag(Level level) {
  switch (level) {
    case Level::Fatal:
      return "[FTAL]";
    case Level::Error:
      return "[ERRO]";
    case Level::Warn:
      return "[WARN]";
    case Level::Info:
      return "[INFO]";
    case Level::Debug:
      return "[DBUG]";
    case Level::Disable:
      break;
  }
  return "";
}

int Colour(Level level) {
  switch (level) {
    case Level::Fatal:
      return 41;
    case Level::Error:
      return 31;
    case Level::Warn:
      return 35;
    case Level::Info:
      return 36;
    case Level::Debug:
      return 33;
    case Level::Disable:
      break;
  }
  return 0;
}

// The level's name in a JSON line: "fatal", "error", "warn", "info", "debug".
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Debug:
      return "debug";
    case Level::Info:
    case Level::Disable:
      break;
  }
  return "info";
}

// The journal's "<N>" in front of a text line.
std::string JournalPrefix(Level level) {
  return "<" + std::to_string(JournalPriority(LevelName(level))) + ">";
}

}  // namespace

Level LevelFromName(std::string_view name) {
  std::string n = ToLower(name);
  if (n == "disable" || n == "disabled") return Level::Disable;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  return Level::Disable;
}

void ExitNow(int status) {
  RunBeforeFatalExit(status);
  std::fflush(nullptr);
  ::_exit(status);
}

LeveledLogger::LeveledLogger(Output& out, const Clock& clock, bool colour, ExitFunction exit)
    : out_(out), clock_(clock), colour_(colour), exit_(std::move(exit)) {}

void LeveledLogger::SetLevel(Level level) {
  MutexLock lock(mu_);
  level_ = level;
}

Level LeveledLogger::GetLevel() const {
  MutexLock lock(mu_);
  return level_;
}

bool LeveledLogger::Enabled(Level level) const {
  MutexLock lock(mu_);
  return level != Level::Disable && static_cast<int>(level) <= static_cast<int>(level_);
}

std::string LeveledLogger::FormatLine(Level level, std::string_view message) const {
  const LogFormat format = format_.load();
  if (format == LogFormat::Json)
    return JsonLogLine(clock_.Now(), LevelName(level), "run", message, CurrentLogSubject());
  std::string line;
  line.reserve(message.size() + 40);
  if (format == LogFormat::Journal) {
    line += JournalPrefix(level);
    line += Tag(level);
  } else if (colour_) {
    line += "\x1b[" + std::to_string(Colour(level)) + "m" + Tag(level) + "\x1b[0m";
  } else {
    line += Tag(level);
  }
  line += ' ';
  line += LogStamp(ToLocal(clock_.Now()));
  line += ' ';
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

void LeveledLogger::CollectFatals(std::function<void(const std::string& message)> collector) {
  MutexLock lock(mu_);
  collector_ = std::move(collector);
}

bool LeveledLogger::Collects(Level level) const {
  if (level != Level::Fatal) return false;
  MutexLock lock(mu_);
  return static_cast<bool>(collector_);
}

void LeveledLogger::Emit(Level level, const std::string& message) {
  if (level == Level::Fatal) {
    std::function<void(const std::string&)> collector;
    {
      MutexLock lock(mu_);
      collector = collector_;
    }
    if (collector) return collector(message);
  }
  std::string line = FormatLine(level, message);
  {
    MutexLock lock(mu_);
    out_.Write(line);
  }
  if (level == Level::Fatal) exit_(1);
}

PlainLogger::PlainLogger(Output& out, const Clock& clock, ExitFunction exit)
    : out_(out), clock_(clock), exit_(std::move(exit)) {}

std::string PlainLogger::FormatLine(std::string_view message, Level level) const {
  // A message that ends with its own line feed (a format that ends so) gets no second one; any
  // other line feed in it is text, escaped as the other control characters are.
  if (message.ends_with('\n')) message.remove_suffix(1);
  const LogFormat format = format_.load();
  if (format == LogFormat::Json) {
    return JsonLogLine(clock_.Now(), LevelName(level), "plain", message, CurrentLogSubject());
  }
  std::string line = format == LogFormat::Journal ? JournalPrefix(level) : std::string();
  line += PlainStamp(ToLocal(clock_.Now()));
  line += ' ';
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

void PlainLogger::Emit(const std::string& message, Level level) {
  std::string line = FormatLine(message, level);
  MutexLock lock(mu_);
  out_.Write(line);
}

const Clock& DefaultClock() {
  // Holds nothing that changes: a constant of the program.
  static constexpr SystemClock clock;
  return clock;
}

namespace {

// The process-wide loggers write through this, so that tests can point them elsewhere
// (ScopedLogCapture); by default it writes to its standard stream.
class SwitchOutput final : public Output {
 public:
  explicit SwitchOutput(Output& standard) : standard_(standard) {}
  void Write(std::string_view bytes) override {
    Output* target = target_.load();
    (target != nullptr ? *target : standard_).Write(bytes);
  }
  Output* Exchange(Output* target) { return target_.exchange(target); }
  Output* Current() const { return target_.load(); }

 private:
  Output& standard_;
  std::atomic<Output*> target_{nullptr};
};

// The two loggers, the standard streams they write to and the work run before a fatal exit: the
// process's one set of them.
struct ProcessLoggers {
  FdOutput stdoutStream{1};
  FdOutput stderrStream{2};
  SwitchOutput leveledOut{stdoutStream};
  SwitchOutput plainOut{stderrStream};
  LeveledLogger leveled{leveledOut, DefaultClock(), ::isatty(1) == 1};
  PlainLogger plain{plainOut, DefaultClock()};
  // Set at start-up, before any task exists; run once, by the first fatal end.
  std::function<void(int)> beforeFatalExit;
  std::once_flag fatalExitOnce;
};

ProcessLoggers& Loggers() {
  // Never destroyed: tasks may still log while the process ends.
  static NoDestructor<ProcessLoggers> loggers;
  return *loggers;
}

}  // namespace

Output& StdoutOutput() { return Loggers().stdoutStream; }

Output& StderrOutput() { return Loggers().stderrStream; }

LeveledLogger& Log() { return Loggers().leveled; }

PlainLogger& Plain() { return Loggers().plain; }

void SetBeforeFatalExit(std::function<void(int status)> work) {
  Loggers().beforeFatalExit = std::move(work);
}

void RunBeforeFatalExit(int status) {
  ProcessLoggers& loggers = Loggers();
  std::call_once(loggers.fatalExitOnce, [&loggers, status] {
    if (loggers.beforeFatalExit) loggers.beforeFatalExit(status);
  });
}

ScopedLogCapture::ScopedLogCapture(Output* leveled, Output* plain)
    : previous_leveled_(Loggers().leveledOut.Current()),
      previous_plain_(Loggers().plainOut.Current()) {
  if (leveled != nullptr) Loggers().leveledOut.Exchange(leveled);
  if (plain != nullptr) Loggers().plainOut.Exchange(plain);
}

ScopedLogCapture::~ScopedLogCapture() {
  Loggers().leveledOut.Exchange(previous_leveled_);
  Loggers().plainOut.Exchange(previous_plain_);
}

}  // namespace platform
