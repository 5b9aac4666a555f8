/*
 * Breaks an instant down into local calendar fields, then prints such fields in three fixed
 * layouts; the stamp functions do no time-zone work or range checks, so they show whatever the
 * struct holds.
 */
#include "platform/localtime.hpp"

#include <fmt/format.h>
#include <ctime>

namespace platform {

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t rounds toward zero; keep the second the instant lies in.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0: 124 and 2 become 2024 and 3, March.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string LogStamp(const LocalTime& t) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                     t.minute);
}

std::string PlainStamp(const LocalTime& t) {
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string ReportStamp(const LocalTime& t) {
  return fmt::format("{:02d}-{:02d}-{:04d} {:02d}:{:02d}:{:02d}", t.day, t.month, t.year, t.hour,
                     t.minute, t.second);
}

}  // namespace platform
