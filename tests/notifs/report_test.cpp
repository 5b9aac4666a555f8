/*
 * Checks the wording of a classic Teams report: how a duration is written out, and how a report's
 * count, two dates and duration become the message's title and text. The message tests run under a
 * Central European time zone, because the dates are printed in local time while the instants are
 * given in UTC. A timestamp carries a wall reading, which feeds the dates, and a monotonic one,
 * which feeds the duration.
 */
#include "notifs/main.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

using namespace std::chrono;

// Below one second a single unit carries the fraction, so 12300 ns gives 12.3µs; from one second
// on, hours, minutes and seconds are used, and zero parts after the first stay, as in 1h0m5s.
// Trailing zeros of a fraction are dropped, and 50 hours do not turn into days. The int64 minimum
// is a case of its own: its magnitude is one more than the maximum, so it cannot simply be
// negated.
TEST(FormatDuration, Table) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\xC2\xB5s"},
      {nanoseconds(12300), "12.3\xC2\xB5s"},
      {nanoseconds(999999), "999.999\xC2\xB5s"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(850250000), "850.25ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {nanoseconds(45123456789), "45.123456789s"},
      {seconds(59) + nanoseconds(1), "59.000000001s"},
      {minutes(2), "2m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(3), "3h0m0s"},
      {hours(50), "50h0m0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(12), "-12ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(notifs::FormatDuration(d), want) << d.count() << "ns";
  }
}

class ReportMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Central European time written as a rule, so that no zone database is needed.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    // An unset TZ differs from an empty one, so TearDown needs this flag besides the saved text.
    had_tz_ = tz != nullptr;
    // The rule puts winter time one hour ahead of UTC and summer time two, from the last Sunday of
    // March to the last Sunday of October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Begins 2024-03-05 06:04:09 UTC (07:04:09 local) and ends after midnight local time; the
  // monotonic readings say 1h2m3.5s, which is what the duration must show even though the wall
  // clock moved otherwise.
  static notifs::Report Fixed(std::int64_t count) {
    notifs::Report r;
    r.AppName = "brindlesync";
    r.CountOnExternal = count;
    r.BeginDate = {system_clock::time_point(seconds(1709618649)),
                   steady_clock::time_point(seconds(500))};
    // The wall clock moves 17h25m51.999s, far from the monotonic 1h2m3.5s, so a duration taken
    // from the wrong clock shows up. The 999 ms must be cut, not rounded: the expected end is
    // 00:30:00.
    r.EndDate = {
        system_clock::time_point(seconds(1709681400) + milliseconds(999)),
        steady_clock::time_point(seconds(500) + hours(1) + minutes(2) + milliseconds(3500))};
    return r;
  }

  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(ReportMessage, TitleAndText) {
  notifs::MsftTeamsMessage m = notifs::reportMessage(Fixed(42));
  EXPECT_EQ(m.Title, "Résumé pour la tâche brindlesync");
  EXPECT_EQ(m.Text,
            "Objets externes : <b>42</b></br>"
            "Date de début : <i>05-03-2024 07:04:09</i></br>"
            "Date de fin : <i>06-03-2024 00:30:00</i></br>"
            "Durée : <i>1h2m3.5s</i>");
}

TEST_F(ReportMessage, CountForms) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Objets externes : <b>0</b></br>"},
      {-7, "Objets externes : <b>-7</b></br>"},
      {1234567, "Objets externes : <b>1234567</b></br>"},
  };
  for (auto [count, prefix] : cases) {
    EXPECT_EQ(notifs::reportMessage(Fixed(count)).Text.rfind(prefix, 0), 0u) << count;
  }
}

TEST_F(ReportMessage, ShortRunAndSummerTime) {
  notifs::Report r = Fixed(1);
  // The begin date stays in March at UTC+1, while this one needs UTC+2, hence 02:00:00.
  r.EndDate.Wall = system_clock::time_point(seconds(1719792000));  // 2024-07-01 00:00:00 UTC
  r.EndDate.Monotonic = r.BeginDate.Monotonic + nanoseconds(850250000);
  std::string text = notifs::reportMessage(r).Text;
  EXPECT_NE(text.find("Date de fin : <i>01-07-2024 02:00:00</i>"), std::string::npos) << text;
  EXPECT_NE(text.find("Durée : <i>850.25ms</i>"), std::string::npos) << text;
}

// A clock stopped at one instant.
class FixedClock final : public platform::Clock {
 public:
  system_clock::time_point Now() const override { return system_clock::time_point(seconds(7)); }
  steady_clock::time_point Monotonic() const override {
    return steady_clock::time_point(seconds(11));
  }
};

// The two readings differ, 7 and 11, so swapped clocks would fail.
TEST(Timestamp, ReadsBothClocks) {
  FixedClock clock;
  notifs::Timestamp t = notifs::Timestamp::Now(clock);
  EXPECT_EQ(t.Wall, system_clock::time_point(seconds(7)));
  EXPECT_EQ(t.Monotonic, steady_clock::time_point(seconds(11)));
}

}  // namespace
