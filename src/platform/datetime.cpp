/*
 * Converts between civil dates, second counts and RFC 3339 text. DateTime counts UTC seconds from
 * year 1 while the calendar helpers count days from 1970, and kDaysToUnixEpoch joins the two.
 * Parsing checks the ranges, builds the value with DateTimeUTC and subtracts the offset;
 * formatting adds the offset back and splits the result with CivilFromDays. Floor division is used
 * where a count may be negative, so the remainder stays non-negative.
 */
#include "platform/datetime.hpp"

#include <cstdlib>

namespace platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Floor division and its remainder, for instants before year 1.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so -1 / 86400 is 0; the correction makes it -1, and
  // FloorMod then gives 86399, the last second of the day before.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 31 for
  // April, 61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 itself, era 4 gives 584388 and doe is 135080, which sum to 719468, so the result is
  // 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, with the same March-based years and the same shift; a change to
// one has to be matched in the other.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that follows their March-based one.
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kDaysToUnixEpoch = -DaysFromCivil(1, 1, 1);
// Ties the calendar arithmetic to the constant in the header: 719162 days * 86400 = 62135596800.
static_assert(kDaysToUnixEpoch * kSecondsPerDay == kUnixEpochSeconds);

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads `n` decimal digits at `pos`; false when one of them is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Written only once all digits are read, so a failed call leaves `out` untouched.
  out = v;
  return true;
}

tl::unexpected<Error> BadTime(std::string_view text, std::string_view why) {
  std::string msg = "parsing time \"";
  msg.append(text);
  msg += "\": ";
  msg.append(why);
  return tl::unexpected(Error(std::move(msg)));
}

// Expects 0 to 99; a larger value would give a character that is not a digit.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

DateTime DateTimeUTC(int year, int month, int day, int hour, int minute, int second,
                     std::int32_t nanos) {
  // Out-of-range parts carry over, as in 2023-13-01 being 2024-01-01.
  std::int64_t y = year + FloorDiv(month - 1, 12);
  // Month 13 becomes 1 with the year raised by one, and month 0 becomes December of the year
  // before.
  int m = static_cast<int>(FloorMod(month - 1, 12)) + 1;
  // The day is added as a plain count to the first of the month, so January 32 lands on February
  // 1.
  std::int64_t days = DaysFromCivil(y, m, 1) + kDaysToUnixEpoch + (day - 1);
  std::int64_t secs = days * kSecondsPerDay + std::int64_t{hour} * 3600 +
                      std::int64_t{minute} * 60 + second + FloorDiv(nanos, 1000000000);
  return {secs, static_cast<std::int32_t>(FloorMod(nanos, 1000000000)), 0};
}

DateTime FromUnix(std::int64_t seconds, std::int32_t nanos) {
  // A negative fraction borrows a second: nanos of -1 gives one second less and 999,999,999.
  return {seconds + kUnixEpochSeconds + FloorDiv(nanos, 1000000000),
          static_cast<std::int32_t>(FloorMod(nanos, 1000000000)), 0};
}

std::int64_t UnixSeconds(const DateTime& value) { return value.seconds - kUnixEpochSeconds; }

DateTime FromTimePoint(std::chrono::system_clock::time_point t, std::int32_t offset) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  DateTime out =
      FromUnix(FloorDiv(ns, 1000000000), static_cast<std::int32_t>(FloorMod(ns, 1000000000)));
  out.offset = offset;
  return out;
}

std::chrono::system_clock::time_point ToTimePoint(const DateTime& value) {
  const auto since =
      std::chrono::seconds(UnixSeconds(value)) + std::chrono::nanoseconds(value.nanos);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

tl::expected<DateTime, Error> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  // The shortest valid text, ending in "Z", has 20 characters; testing the size first keeps the
  // fixed positions below within the text.
  if (s.size() < 20 || !Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return BadTime(s, "not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return BadTime(s, "month out of range");
  // Has to follow the month check, because DaysIn uses the month as an index.
  if (day < 1 || day > DaysIn(month, year)) return BadTime(s, "day out of range");
  if (hour > 23) return BadTime(s, "hour out of range");
  if (minute > 59) return BadTime(s, "minute out of range");
  if (second > 59) return BadTime(s, "second out of range");

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');  // later digits are dropped
    }
    if (digits == 0) return BadTime(s, "fraction without digits");
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500,000,000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  std::int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!Digits(zone, 1, 2, oh) || !Digits(zone, 4, 2, om)) return BadTime(s, "bad zone offset");
    if (oh > 23 || om > 59) return BadTime(s, "zone offset out of range");
    // The sign covers hours and minutes alike: "-03:30" is -12600 seconds.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return BadTime(s, "bad zone offset");
  }

  DateTime out = DateTimeUTC(year, month, day, hour, minute, second, nanos);
  // The fields were read as local time; 12:00 at +02:00 is 10:00 UTC, so the offset is taken away.
  out.seconds -= offset;
  out.offset = offset;
  return out;
}

tl::expected<std::string, Error> FormatRFC3339(const DateTime& value) {
  // A fraction outside 0 to 999,999,999 carries over into the seconds.
  const std::int64_t local = value.seconds + FloorDiv(value.nanos, 1000000000) + value.offset;
  const auto nanos = static_cast<std::int32_t>(FloorMod(value.nanos, 1000000000));
  const std::int64_t days = FloorDiv(local, kSecondsPerDay) - kDaysToUnixEpoch;
  const std::int64_t sod = FloorMod(local, kSecondsPerDay);
  const Civil c = CivilFromDays(days);
  // The year is written as exactly two pairs of digits, so it has to fit in four.
  if (c.year < 0 || c.year > 9999) {
    return tl::unexpected(Error("year outside of range [0,9999]"));
  }
  const int zone_minutes = value.offset / 60;
  if (std::abs(zone_minutes) >= 24 * 60) {
    return tl::unexpected(Error("timezone hour outside of range [0,23]"));
  }

  std::string out;
  // The longest form is 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  const int year = static_cast<int>(c.year);
  Append2(out, year / 100);
  Append2(out, year % 100);
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += 'T';
  Append2(out, static_cast<int>(sod / 3600));
  out += ':';
  Append2(out, static_cast<int>(sod / 60 % 60));
  out += ':';
  Append2(out, static_cast<int>(sod % 60));
  if (nanos != 0) {
    char frac[10];
    std::int32_t n = nanos;
    // Filled from the right to keep leading zeros: 5,000,000 becomes "005000000", then ".005"
    // after trimming. The trimming stops because nanos is not zero here.
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<std::size_t>(len));
  }
  if (value.offset == 0) {
    out += 'Z';
  } else {
    out += zone_minutes < 0 ? '-' : '+';
    const int m = std::abs(zone_minutes);
    Append2(out, m / 60);
    out += ':';
    Append2(out, m % 60);
  }
  return out;
}

}  // namespace platform
