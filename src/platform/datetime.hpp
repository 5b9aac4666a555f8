#pragma once

// An instant with nanosecond precision and the zone offset it was read with (RFC 3339 texts
// carry one). The zero value is 0001-01-01T00:00:00Z.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.hpp"

namespace platform {

struct DateTime {
  // Seconds since 0001-01-01T00:00:00Z, in UTC (so the zero value is that instant).
  std::int64_t seconds = 0;
  // Fraction of the second, 0 to 999,999,999.
  std::int32_t nanos = 0;
  // Zone offset the value was read with, in seconds east of UTC; only the text form uses it.
  std::int32_t offset = 0;

  bool IsZero() const { return seconds == 0 && nanos == 0; }
};

// Compare instants, whatever their offsets.
inline bool Before(const DateTime& a, const DateTime& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}
inline bool SameInstant(const DateTime& a, const DateTime& b) {
  return a.seconds == b.seconds && a.nanos == b.nanos;
}
// Exact equality: same instant and same offset.
inline bool operator==(const DateTime& a, const DateTime& b) {
  return SameInstant(a, b) && a.offset == b.offset;
}

// The UTC instant of a civil date and time (offset 0).
DateTime DateTimeUTC(int year, int month, int day, int hour, int minute, int second,
                     std::int32_t nanos = 0);

// The same instant shown with another zone offset (seconds east of UTC).
inline DateTime InZone(DateTime value, std::int32_t offset) {
  value.offset = offset;
  return value;
}

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
inline constexpr std::int64_t kUnixEpochSeconds = 62135596800;

// Conversions with Unix time and the system clock (offset 0 unless given).
DateTime FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
std::int64_t UnixSeconds(const DateTime& value);
DateTime FromTimePoint(std::chrono::system_clock::time_point t, std::int32_t offset = 0);
std::chrono::system_clock::time_point ToTimePoint(const DateTime& value);

// "2023-04-05T06:07:08.5+02:00", "2023-04-05T06:07:08Z"; the fraction is optional. Digits of
// the fraction beyond the ninth are read and dropped. Months, days (leap years included), hours,
// minutes, seconds (no leap second) and the offset's hours and minutes are range-checked.
tl::expected<DateTime, Error> ParseRFC3339(std::string_view text);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped (no dot for a zero fraction),
// "Z" for a zero offset, else "+hh:mm"/"-hh:mm". A year outside 0 to 9999 is an error.
tl::expected<std::string, Error> FormatRFC3339(const DateTime& value);

}  // namespace platform
