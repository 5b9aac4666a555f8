/*
 * Builds the JSON form of a log line and keeps, per thread, the subject a line can name. A scope
 * saves its thread's subject when made and puts it back when destroyed, so nested scopes must end
 * in reverse order, on the thread that made them. JsonLogLine works from the subject it is handed,
 * and AppendJsonString lets through only what Utf8Length accepts as whole, valid sequences.
 */
#include "platform/log_format.hpp"

#include <utility>

#include <fmt/format.h>

#include <ctime>

namespace platform {

namespace {

// The length of the UTF-8 sequence starting at `at`, or 0 when it is none.
std::size_t Utf8Length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0 && c >= 0xC2) n = 2;
  if ((c & 0xF0) == 0xE0) n = 3;
  if ((c & 0xF8) == 0xF0 && c <= 0xF4) n = 4;
  // Refusing a sequence cut off by the end of the text also keeps the reads of the following bytes
  // in range.
  if (n == 0 || at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(s[at + 1]);
  // After E0, a second byte below A0 makes an overlong form; after ED, one from A0 up makes a
  // surrogate (ED A0 80 would be U+D800).
  if (n == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return 0;
  return n;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else if (const std::size_t n = Utf8Length(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      // Skips a single byte, so a valid character right after a bad one survives: FF 41 gives one
      // replacement, then A.
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

}  // namespace

std::optional<LogFormat> LogFormatFromName(std::string_view name) {
  if (name == "text") return LogFormat::Text;
  if (name == "json") return LogFormat::Json;
  if (name == "journal") return LogFormat::Journal;
  return std::nullopt;
}

namespace {

thread_local LogSubject currentSubject;

}  // namespace

LogSubjectScope::LogSubjectScope(std::string_view account) : previous_(currentSubject) {
  // Clears the service, kind and id of an enclosing record scope, while a record scope leaves the
  // account untouched.
  currentSubject = LogSubject{{}, {}, {}, std::string(account)};
}

LogSubjectScope::LogSubjectScope(std::string_view service, std::string_view kind,
                                 std::string_view id)
    : previous_(currentSubject) {
  currentSubject.service = std::string(service);
  currentSubject.kind = std::string(kind);
  currentSubject.id = std::string(id);
}

LogSubjectScope::~LogSubjectScope() { currentSubject = std::move(previous_); }

const LogSubject& CurrentLogSubject() { return currentSubject; }

std::string JsonLogLine(std::chrono::system_clock::time_point when, std::string_view level,
                        std::string_view logger, std::string_view message,
                        const LogSubject& subject) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long fraction = static_cast<long>(millis % 1000);
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder: -1 ms
  // gives 0 and -1, turned into second -1 and fraction 999.
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // fmt, not snprintf: the line's form needs no buffer of its own.
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  std::string line = "{\"time\":\"";
  line += stamp;
  line += "\",\"level\":\"";
  // Level and logger are appended unescaped, so callers must pass names that need no JSON
  // escaping.
  line += level;
  line += "\",\"logger\":\"";
  line += logger;
  line += "\",\"msg\":";
  AppendJsonString(line, message);
  const std::pair<std::string_view, const std::string*> fields[] = {{"service", &subject.service},
                                                                    {"kind", &subject.kind},
                                                                    {"id", &subject.id},
                                                                    {"account", &subject.account}};
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    line += ",\"";
    line += name;
    line += "\":";
    AppendJsonString(line, *value);
  }
  line += "}\n";
  return line;
}

int JournalPriority(std::string_view level) {
  if (level == "fatal") return 2;
  if (level == "error") return 3;
  if (level == "warn") return 4;
  if (level == "debug") return 7;
  return 6;
}

}  // namespace platform
