#pragma once

// The forms a log line takes (LOG_FORMAT): the text line as always; one JSON object per line, for
// log systems that read structured lines (Loki, Elasticsearch); or the text line behind the
// "<N>" priority prefix that systemd reads from a unit's standard output.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class LogFormat { Text, Json, Journal };

// "text", "json", "journal"; nothing for any other name.
std::optional<LogFormat> LogFormatFromName(std::string_view name);

// What a line is about, when it is about one record or one account: the record's service, kind
// (as the results file names them) and Id, and the account it was read under.
struct LogSubject {
  std::string service, kind, id;
  std::string account;
};

// Sets the subject of every line the calling thread logs while it lives (the one of an enclosing
// scope is restored after): an account's whole handling, one record's write within it. A record
// scope keeps the account of the enclosing one.
class LogSubjectScope {
 public:
  // The account `id`.
  explicit LogSubjectScope(std::string_view account);
  // One record.
  LogSubjectScope(std::string_view service, std::string_view kind, std::string_view id);
  ~LogSubjectScope();
  LogSubjectScope(const LogSubjectScope&) = delete;
  LogSubjectScope& operator=(const LogSubjectScope&) = delete;

 private:
  LogSubject previous_;
};

// The calling thread's subject (all empty outside any scope).
const LogSubject& CurrentLogSubject();

// {"time":"2026-12-18T10:12:49.123Z","level":"info","logger":"run","msg":"…"} and a line feed:
// `time` in UTC with milliseconds, `msg` a JSON string (control characters escaped, bytes that
// are no UTF-8 replaced by U+FFFD); then the subject's `service`, `kind`, `id` and `account`,
// each only when known.
std::string JsonLogLine(std::chrono::system_clock::time_point when, std::string_view level,
                        std::string_view logger, std::string_view message,
                        const LogSubject& subject = {});

// The syslog priority systemd reads: 2 fatal, 3 error, 4 warn, 6 info, 7 debug.
int JournalPriority(std::string_view level);

}  // namespace platform
