#include "platform/datetime.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct RoundTrip {
  const char* text;
  const char* written;  // nullptr: written back as read
};

TEST(DateTimeTest, ParsesAndWritesBack) {
  const RoundTrip cases[] = {
      {"2023-04-05T06:07:08Z", nullptr},
      {"2023-04-05T06:07:08.5+02:00", nullptr},
      {"2023-04-05T06:07:08.500000000Z", "2023-04-05T06:07:08.5Z"},
      {"2023-04-05T06:07:08.000Z", "2023-04-05T06:07:08Z"},
      {"2023-04-05T06:07:08.123456789-05:30", nullptr},
      {"2023-04-05T06:07:08.1234567891234Z", "2023-04-05T06:07:08.123456789Z"},
      {"2023-04-05T06:07:08+00:00", "2023-04-05T06:07:08Z"},
      {"0001-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"9999-12-31T23:59:59.999999999Z", nullptr},
      {"2024-02-29T12:00:00Z", nullptr},
      {"2000-02-29T00:00:00-23:59", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRFC3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    auto written = FormatRFC3339(*parsed);
    ASSERT_TRUE(written) << c.text;
    EXPECT_EQ(*written, c.written ? c.written : c.text);
  }
}

TEST(DateTimeTest, KeepsInstantAndOffset) {
  auto t = ParseRFC3339("2023-04-05T06:07:08.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset, 7200);
  EXPECT_EQ(t->nanos, 500000000);
  EXPECT_TRUE(SameInstant(*t, DateTimeUTC(2023, 4, 5, 4, 7, 8, 500000000)));
  EXPECT_FALSE(*t == DateTimeUTC(2023, 4, 5, 4, 7, 8, 500000000));
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(DateTime{}.IsZero());
}

TEST(DateTimeTest, RejectsMalformedTexts) {
  const char* bad[] = {
      "",
      "yesterday",
      "2023-04-05",
      "2023-04-05 06:07:08Z",
      "2023-04-05t06:07:08Z",
      "2023-04-05T06:07:08z",
      "2023-04-05T06:07:08",
      "2023-04-05T06:07:08.Z",
      "2023-04-05T06:07:08,5Z",
      "2023-13-05T06:07:08Z",
      "2023-00-05T06:07:08Z",
      "2023-02-29T06:07:08Z",
      "1900-02-29T06:07:08Z",
      "2023-04-31T06:07:08Z",
      "2023-04-00T06:07:08Z",
      "2023-04-05T24:00:00Z",
      "2023-04-05T06:60:08Z",
      "2023-04-05T06:07:60Z",
      "2023-04-05T6:07:08Z",
      "2023-04-05T06:07:08+24:00",
      "2023-04-05T06:07:08+02:60",
      "2023-04-05T06:07:08+0200",
      "2023-04-05T06:07:08Z ",
      "+2023-04-05T06:07:08Z",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseRFC3339(text)) << text;
  }
}

TEST(DateTimeTest, RefusesToWriteYearsOutsideFourDigits) {
  // Year -1 and year 10000 both come from valid instants.
  DateTime before = DateTimeUTC(0, 1, 1, 0, 0, 0);
  before.seconds -= 1;
  EXPECT_FALSE(FormatRFC3339(before));
  EXPECT_FALSE(FormatRFC3339(DateTimeUTC(10000, 1, 1, 0, 0, 0)));
  // The offset decides the year that is shown.
  DateTime last = DateTimeUTC(9999, 12, 31, 23, 0, 0);
  EXPECT_TRUE(FormatRFC3339(last));
  EXPECT_FALSE(FormatRFC3339(InZone(last, 3600)));
}

TEST(DateTimeTest, ConvertsWithUnixTime) {
  EXPECT_EQ(UnixSeconds(DateTimeUTC(1970, 1, 1, 0, 0, 0)), 0);
  EXPECT_EQ(UnixSeconds(DateTimeUTC(2023, 4, 5, 6, 7, 8)), 1680674828);
  EXPECT_EQ(FromUnix(1680674828, 250), DateTimeUTC(2023, 4, 5, 6, 7, 8, 250));
  EXPECT_EQ(FromUnix(-1, 0), DateTimeUTC(1969, 12, 31, 23, 59, 59));
  // Parts outside their ranges carry over.
  EXPECT_EQ(DateTimeUTC(2023, 13, 1, 0, 0, 0), DateTimeUTC(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(DateTimeUTC(2023, 3, 0, 0, 0, 0), DateTimeUTC(2023, 2, 28, 0, 0, 0));

  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1680674828)) +
            std::chrono::nanoseconds(123);
  DateTime t = FromTimePoint(tp, 3600);
  EXPECT_EQ(t.offset, 3600);
  EXPECT_TRUE(SameInstant(t, FromUnix(1680674828, 123)));
  EXPECT_EQ(ToTimePoint(t), tp);
  auto before_epoch = std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1));
  EXPECT_EQ(FromTimePoint(before_epoch), FromUnix(-1, 999999999));
  EXPECT_EQ(*FormatRFC3339(FromTimePoint(before_epoch)), "1969-12-31T23:59:59.999999999Z");
}

TEST(DateTimeTest, OrdersInstants) {
  auto a = *ParseRFC3339("2023-04-05T06:07:08+02:00");
  auto b = *ParseRFC3339("2023-04-05T05:07:08Z");
  EXPECT_TRUE(Before(a, b));
  EXPECT_FALSE(Before(b, a));
  EXPECT_TRUE(SameInstant(*ParseRFC3339("2023-04-05T06:07:08+02:00"),
                          *ParseRFC3339("2023-04-05T04:07:08Z")));
}

}  // namespace
}  // namespace platform
