#pragma once

// The text of one drawing of the progress bar, apart from any terminal or clock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Columns a text takes on a terminal: one per code point, two for East Asian wide and
// full-width characters. A byte that is not valid UTF-8 counts as one column.
int DisplayWidth(std::string_view text);

// Whole seconds as "0s", "1m5s", "1h0m5s": largest unit first, leading zero units left out.
std::string FormatBarDuration(std::int64_t seconds);

// The integer part of 100 * count / total, kept within 0 and 100; 0 for a total of 0.
int WholePercent(std::int64_t count, std::int64_t total);

// "(count/total, R it/s)" when the rate is above one per second, else "(count/total, R it/min)",
// R rounded to a whole number. A rate that is not a finite positive number reads as 0.
std::string CounterGroup(std::int64_t count, std::int64_t total, double rate_per_second);

// Whole seconds the steps still to come take at the given rate, 0 when none remain. A rate that
// is not a finite positive number gives 0: with nothing measured yet there is no estimate, and
// 0s says so more plainly than an endless figure.
std::int64_t RemainingSeconds(std::int64_t count, std::int64_t total, double rate_per_second);

struct ProgressView {
  std::string_view description;
  std::int64_t count = 0;
  std::int64_t total = 0;
  std::chrono::nanoseconds elapsed{0};  // since the bar was made
  double rate_per_second = 0;           // the average rate to show
  int columns = 80;                     // the terminal's width
};

// Cells between the two "|": the columns less the description's display width, the counter
// group, the two time texts and the 14 fixed characters; never negative. The time texts are
// counted even on the final line, which does not show them, so the bar keeps its width.
int BarWidth(const ProgressView& view);

// The line, without the carriage returns around it:
//   "<description> 40% |████████            | (4/10, 12 it/min) [20s:30s]"
// The time group "[elapsed:remaining]" is left out once the percentage reaches 100.
std::string FormatProgressLine(const ProgressView& view);

}  // namespace platform
