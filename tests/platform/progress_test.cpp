/*
 * Checks the one-line progress display: first the functions that turn a view (counts, elapsed
 * time, rate, terminal width) into text, then a bar that draws such lines. The bar tests share a
 * clock moved by hand and two captured outputs, so a test moves the clock first and then calls Add
 * or Finish. Lines and their carriage returns go to the error output, while the other output gets
 * just the newline at completion. Tests clear the error text between steps, so the next
 * expectation covers what was written since.
 */
#include "platform/progress.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/progress_line.hpp"

namespace {

using namespace std::chrono;
using platform::ProgressView;

// A filled cell is U+2588, three bytes in UTF-8 but one column on screen, so the string's length
// is not the bar's width. `empty` must not be negative: the cast would turn it into a huge length.
std::string Cells(int filled, int empty) {
  std::string s;
  for (int i = 0; i < filled; ++i) s += "\xE2\x96\x88";
  return s + std::string(static_cast<size_t>(empty), ' ');
}

std::string Blanks(size_t n) { return std::string(n, ' '); }

TEST(ProgressLine, AccountsExample) {
  // The line fills the terminal less one column: 43 columns through the first "|", 20 cells and 29
  // columns after them make 92 of 93. 40% of 20 cells fills 8, and the 6 steps left at 0.2 per
  // second take 30 s.
  ProgressView v{"Computing data for each Organization", 4, 10, seconds(20), 12.0 / 60, 93};
  EXPECT_EQ(platform::BarWidth(v), 20);
  EXPECT_EQ(platform::FormatProgressLine(v), "Computing data for each Organization  40% |" +
                                                 Cells(8, 12) + "| (4/10, 12 it/min) [20s:30s]");
}

TEST(ProgressLine, Layouts) {
  struct Case {
    const char* name;
    ProgressView view;
    std::string want;
  };
  // The filled cells follow the percentage already cut to a whole number: 1 of 3 gives 33%, and
  // 33% of 9 cells is 2.97, so 2 are filled and not 3. The rate is rounded instead, 2.5 to 3. At
  // 100% the bar still leaves room for the dropped time group: 10 + 4 + 17 columns, and 8 for the
  // group, make 39 of 40.
  const Case cases[] = {
      {"zero percent keeps the time group",
       {"Job", 0, 10, seconds(0), 0, 40},
       "Job   0% |" + Cells(0, 3) + "| (0/10, 0 it/min) [0s:0s]"},
      {"full line drops the time group",
       {"Job", 10, 10, seconds(5), 2, 40},
       "Job 100% |" + Cells(4, 0) + "| (10/10, 2 it/s)"},
      {"above one per second reads it/s",
       {"Job", 5, 10, seconds(2), 2.5, 40},
       "Job  50% |" + Cells(2, 3) + "| (5/10, 3 it/s) [2s:2s]"},
      {"exactly one per second reads it/min",
       {"Job", 5, 10, seconds(5), 1.0, 40},
       "Job  50% |" + Cells(1, 1) + "| (5/10, 60 it/min) [5s:5s]"},
      {"elapsed is cut to whole seconds",
       {"Job", 1, 3, milliseconds(65999), 0.02, 50},
       "Job  33% |" + Cells(2, 7) + "| (1/3, 1 it/min) [1m5s:1m40s]"},
      {"narrow terminal leaves no bar",
       {"A long description", 3, 10, seconds(1), 0, 20},
       "A long description  30% || (3/10, 0 it/min) [1s:0s]"},
      // Each of the four ideographs takes two columns, so the bar loses eight cells.
      {"wide description",
       {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87", 1, 2, seconds(0), 0, 50},
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87  50% |" + Cells(4, 5) +
           "| (1/2, 0 it/min) [0s:0s]"},
      {"total zero shows zero percent",
       {"Job", 0, 0, seconds(0), 0, 40},
       "Job   0% |" + Cells(0, 4) + "| (0/0, 0 it/min) [0s:0s]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FormatProgressLine(c.view), c.want) << c.name;
  }
}

// Once a larger unit is printed, the smaller ones follow even when zero, and hours do not roll
// over into days.
TEST(ProgressLine, BarDurations) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},        {59, "59s"},      {60, "1m0s"},       {65, "1m5s"},
      {3600, "1h0m0s"}, {3605, "1h0m5s"}, {90061, "25h1m1s"},
  };
  for (auto [secs, want] : cases) EXPECT_EQ(platform::FormatBarDuration(secs), want) << secs;
}

TEST(ProgressLine, RemainingTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::int64_t count, total;
    double rate;
    std::int64_t want;
  };
  // The steps left divided by the rate, cut to whole seconds. A rate that is zero, negative,
  // infinite or not a number gives 0, as does a count at or past the total. A tiny rate is capped
  // at 100 years of 365 days: 10 / 1e-300 would not fit in 64 bits.
  const Case cases[] = {
      {4, 10, 0.2, 30},
      {9, 10, 0.3, 3},  // 3.33 s is cut to 3
      {4, 10, 0, 0},
      {4, 10, nan, 0},
      {4, 10, -1, 0},
      {4, 10, inf, 0},
      {10, 10, 1, 0},
      {12, 10, 1, 0},
      {0, 10, 1e-300, 100LL * 365 * 24 * 3600},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::RemainingSeconds(c.count, c.total, c.rate), c.want)
        << c.count << "/" << c.total << " at " << c.rate;
  }
}

TEST(ProgressLine, PercentAndWidth) {
  EXPECT_EQ(platform::WholePercent(1, 3), 33);
  EXPECT_EQ(platform::WholePercent(2, 3), 66);
  // In doubles 0.29 * 100 falls just below 29, so cutting that product would give 28.
  EXPECT_EQ(platform::WholePercent(29, 100), 29);
  EXPECT_EQ(platform::WholePercent(0, 0), 0);
  EXPECT_EQ(platform::WholePercent(11, 10), 100);
  // Multiplying this count by 100 would overflow 64 bits, and as doubles both values round to the
  // same number, which would give 100.
  EXPECT_EQ(platform::WholePercent(std::numeric_limits<std::int64_t>::max() - 1,
                                   std::numeric_limits<std::int64_t>::max()),
            99);
  EXPECT_EQ(platform::DisplayWidth("abc"), 3);
  EXPECT_EQ(platform::DisplayWidth("R\xC3\xA9sum\xC3\xA9"), 6);  // accents take one column
  EXPECT_EQ(platform::DisplayWidth("\xE6\x97\xA5"), 2);
  // The literal is in two parts because a \x escape takes every hex digit after it, and "a" is
  // one.
  EXPECT_EQ(platform::DisplayWidth("\xFF"
                                   "a\xE6\x97"),
            4);  // stray bytes count one each
}

// A clock moved by hand.
class FakeClock final : public platform::Clock {
 public:
  system_clock::time_point Now() const override { return system_clock::time_point{} + at_; }
  steady_clock::time_point Monotonic() const override { return steady_clock::time_point{} + at_; }
  void Advance(nanoseconds d) { at_ += d; }

 private:
  nanoseconds at_{seconds(1000)};
};

class ProgressBarTest : public ::testing::Test {
 protected:
  platform::Terminal Term(int columns = 40) {
    // Lines are drawn on the first output and the completing newline goes to the second. `columns`
    // is captured by value, since the parameter is gone when the bar asks for the width.
    return {&err_, &out_, [columns] { return columns; }};
  }
  FakeClock clock_;
  platform::StringOutput err_, out_;
};

TEST_F(ProgressBarTest, NotDrawnAtCreationAndThrottled) {
  platform::ProgressBar bar(10, "Job", clock_, Term());
  EXPECT_EQ(err_.Text(), "");
  clock_.Advance(milliseconds(64));
  bar.Add();  // too soon after creation
  EXPECT_EQ(err_.Text(), "");
  clock_.Advance(milliseconds(1));
  bar.Add();  // 65 ms: drawn, at 2 steps / 0.065 s
  std::string first = "Job  20% |" + Cells(0, 4) + "| (2/10, 31 it/s) [0s:0s]";
  // A drawing is a return, blanks over the widest line so far, a return, then another return and
  // the line. Nothing was drawn before, so there are no blanks and the three returns meet.
  EXPECT_EQ(err_.Text(), "\r\r\r" + first);
  err_.Clear();
  clock_.Advance(milliseconds(64));
  bar.Add();
  EXPECT_EQ(err_.Text(), "");
  clock_.Advance(milliseconds(1));
  bar.Add();  // 4 steps in 0.130 s
  std::string second = "Job  40% |" + Cells(1, 3) + "| (4/10, 31 it/s) [0s:0s]";
  // The line is blanked over the widest line so far: it fills the terminal less one column.
  EXPECT_EQ(err_.Text(), "\r" + Blanks(39) + "\r\r" + second);
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(ProgressBarTest, AverageOfMeasuredRates) {
  platform::ProgressBar bar(100, "Job", clock_, Term(60));
  clock_.Advance(milliseconds(500));
  bar.Add(2);  // exactly half a second: no measurement yet, rate 2 / 0.5 s
  EXPECT_NE(err_.Text().find("(2/100, 4 it/s) [0s:24s]"), std::string::npos) << err_.Text();
  clock_.Advance(milliseconds(500));
  // The measurement spans the whole second since creation, not the half second since the last
  // drawing, which would have given 1 step / 0.5 s.
  bar.Add(1);  // 1 s after creation: measured 3 steps / 1 s
  EXPECT_NE(err_.Text().find("(3/100, 3 it/s) [1s:32s]"), std::string::npos) << err_.Text();
  clock_.Advance(seconds(1));
  bar.Add(1);  // measured 1 step / 1 s; average of 3 and 1
  EXPECT_NE(err_.Text().find("(4/100, 2 it/s) [2s:48s]"), std::string::npos) << err_.Text();
  // Slow measurements (one step in 8 s) push the fast ones out of the last ten.
  for (int i = 0; i < 9; ++i) {
    clock_.Advance(seconds(8));
    bar.Add(1);
  }
  // Rates kept: 1 and nine times 0.125, mean 0.2125 per second.
  EXPECT_NE(err_.Text().find("(13/100, 13 it/min) [1m14s:6m49s]"), std::string::npos)
      << err_.Text();
  clock_.Advance(seconds(8));
  // The rate of 1 now leaves the last ten, so the mean is 0.125 per second: 7.5 a minute, shown as
  // 8, and 86 steps left take 688 s.
  bar.Add(1);
  EXPECT_NE(err_.Text().find("(14/100, 8 it/min) [1m22s:11m28s]"), std::string::npos)
      << err_.Text();
}

TEST_F(ProgressBarTest, CompletesOnceWithOverallRate) {
  platform::ProgressBar bar(4, "Job", clock_, Term());
  clock_.Advance(seconds(1));
  bar.Add(3);
  err_.Clear();
  clock_.Advance(milliseconds(1));  // well within the throttle: completion draws all the same
  bar.Add();
  std::string last = "Job 100% |" + Cells(6, 0) + "| (4/4, 4 it/s)";
  ASSERT_EQ(err_.Text().substr(err_.Text().size() - last.size() - 1), "\r" + last);
  EXPECT_EQ(out_.Text(), "\n");
  err_.Clear();
  clock_.Advance(seconds(1));
  bar.Add();
  EXPECT_EQ(err_.Text(), "");
  bar.Finish();  // only blanks the widest line drawn
  EXPECT_EQ(err_.Text(), "\r" + Blanks(39) + "\r");
  EXPECT_EQ(out_.Text(), "\n");
}

TEST_F(ProgressBarTest, FinishBeforeTheEndCompletes) {
  platform::ProgressBar bar(10, "Job", clock_, Term());
  clock_.Advance(seconds(2));
  bar.Add();
  err_.Clear();
  // Finish moves the count to the total, and the overall rate uses that count: 10 steps / 2 s, not
  // the one step added.
  bar.Finish();
  std::string last = "Job 100% |" + Cells(4, 0) + "| (10/10, 5 it/s)";
  EXPECT_EQ(err_.Text(), "\r" + Blanks(39) + "\r\r" + last);
  EXPECT_EQ(out_.Text(), "\n");
  err_.Clear();
  bar.Finish();
  EXPECT_EQ(err_.Text(), "\r" + Blanks(39) + "\r");
  EXPECT_EQ(out_.Text(), "\n");
}

TEST_F(ProgressBarTest, TotalZeroDrawnOnceAndDone) {
  platform::ProgressBar bar(0, "Job", clock_, Term());
  EXPECT_EQ(err_.Text(), "\r\r\rJob   0% |" + Cells(0, 4) + "| (0/0, 0 it/min) [0s:0s]");
  EXPECT_EQ(out_.Text(), "\n");
  err_.Clear();
  clock_.Advance(seconds(1));
  bar.Add();
  EXPECT_EQ(err_.Text(), "");
  bar.Finish();
  EXPECT_EQ(err_.Text(), "\r" + Blanks(39) + "\r");
  EXPECT_EQ(out_.Text(), "\n");
}

TEST_F(ProgressBarTest, WidthAskedAtEachDrawing) {
  int columns = 60;
  // The width is captured by reference, so the change to 45 below reaches the bar's next drawing.
  platform::ProgressBar bar(10, "Job", clock_, {&err_, &out_, [&columns] { return columns; }});
  clock_.Advance(seconds(1));
  bar.Add();
  columns = 45;
  clock_.Advance(seconds(1));
  bar.Add();
  std::string narrow = "Job  20% |" + Cells(1, 6) + "| (2/10, 60 it/min) [2s:8s]";
  EXPECT_EQ(err_.Text().substr(err_.Text().size() - narrow.size()), narrow);
}

}  // namespace
