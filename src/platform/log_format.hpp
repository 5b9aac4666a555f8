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

// {"time":"2026-12-18T10:12:49.123Z","level":"info","logger":"run","msg":"…"} and a line feed:
// `time` in UTC with milliseconds, `msg` a JSON string (control characters escaped, bytes that
// are no UTF-8 replaced by U+FFFD).
std::string JsonLogLine(std::chrono::system_clock::time_point when, std::string_view level,
                        std::string_view logger, std::string_view message);

// The syslog priority systemd reads: 2 fatal, 3 error, 4 warn, 6 info, 7 debug.
int JournalPriority(std::string_view level);

}  // namespace platform
