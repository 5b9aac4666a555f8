#pragma once

// The run report: what the run saw and how long it took, posted to Microsoft Teams at the end.

#include <chrono>
#include <cstdint>
#include <string>

#include "notifs/teams.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace notifs {

// A point in time of the run: the wall-clock time, shown in the local zone, and a monotonic
// reading, from which the run's duration is measured (the wall clock may be set meanwhile).
struct Timestamp {
  std::chrono::system_clock::time_point Wall{};
  std::chrono::steady_clock::time_point Monotonic{};

  static Timestamp Now(const platform::Clock& clock = platform::DefaultClock());
};

struct Report {
  std::string AppName;
  std::int64_t CountOnExternal = 0;  // RMM agents seen over all accounts
  Timestamp BeginDate;
  Timestamp EndDate;
};

// A signed duration as text: "0s"; "999ns"; "12.3µs" (up to 3 decimals); "850.25ms" (up to 6);
// from one second on "1h2m3.5s", "2m0s", "45.123456789s" (hours only from one whole hour, never
// gathered into days; minutes from one whole minute). Trailing zeros of the decimals are
// dropped; a negative duration has a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// The title and HTML text of the report's message.
msftTeamsMessage reportMessage(const Report& report);

// Posts the report's message to the webhook; true when it answered exactly "1".
bool SendTeamsReport(Report report, const std::string& url);
// The same, logging on `log`.
bool SendTeamsReport(Report report, const std::string& url, platform::PlainLogger& log);

}  // namespace notifs
