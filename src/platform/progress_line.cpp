#include "platform/progress_line.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace platform {

namespace {

constexpr std::string_view kFilledCell = "\xE2\x96\x88";  // U+2588 FULL BLOCK
// Columns of the line besides the description, the bar, the counter group and the two time
// texts: the percentage (4), "%", the blanks, "|" twice and "[", ":", "]" make 13; one more is
// left free at the end so that a full line never wraps on the terminal.
constexpr int kFixedColumns = 14;
// Rates are shown rounded; beyond this they are clamped so that rounding stays defined.
constexpr double kMaxShownRate = 1e15;

// East Asian wide and full-width blocks (the main ones: CJK, Hangul, full-width forms, emoji).
bool IsWide(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},
      {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
      {0x30000, 0x3FFFD},
  };
  for (const Range& r : kWide) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Decodes the code point at the start of `s`; returns its length in bytes, 0 when the bytes
// there are not valid UTF-8.
size_t DecodeOne(std::string_view s, char32_t& out) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(0);
  size_t len;
  char32_t c;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

bool UsableRate(double rate) { return std::isfinite(rate) && rate > 0; }

std::int64_t RoundedRate(double rate) {
  if (!UsableRate(rate)) return 0;
  return static_cast<std::int64_t>(std::round(std::min(rate, kMaxShownRate)));
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  while (!text.empty()) {
    char32_t c = 0;
    size_t len = DecodeOne(text, c);
    if (len == 0) {
      width += 1;
      len = 1;
    } else {
      width += IsWide(c) ? 2 : 1;
    }
    text.remove_prefix(len);
  }
  return width;
}

std::string FormatBarDuration(std::int64_t seconds) {
  std::int64_t h = seconds / 3600;
  std::int64_t m = seconds % 3600 / 60;
  std::int64_t s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

int WholePercent(std::int64_t count, std::int64_t total) {
  if (total <= 0 || count <= 0) return 0;
  if (count >= total) return 100;
  // 100 * count may not fit 64 bits for counts beyond any real run; the product is exact in
  // 128 bits.
  __extension__ using Wide = __int128;
  return static_cast<int>(Wide{count} * 100 / total);
}

std::string CounterGroup(std::int64_t count, std::int64_t total, double rate_per_second) {
  if (UsableRate(rate_per_second) && rate_per_second > 1) {
    return fmt::format("({}/{}, {} it/s)", count, total, RoundedRate(rate_per_second));
  }
  return fmt::format("({}/{}, {} it/min)", count, total, RoundedRate(rate_per_second * 60));
}

std::int64_t RemainingSeconds(std::int64_t count, std::int64_t total, double rate_per_second) {
  if (!UsableRate(rate_per_second) || count >= total) return 0;
  double seconds = static_cast<double>(total - count) / rate_per_second;
  // Beyond a century the figure means nothing more; keep it within what converts safely.
  constexpr double kCap = 100.0 * 365 * 24 * 3600;
  return static_cast<std::int64_t>(std::min(seconds, kCap));
}

namespace {

struct Parts {
  int percent;
  std::string counter;
  std::string elapsed;
  std::string remaining;
};

Parts MakeParts(const ProgressView& v) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(v.elapsed).count();
  return {WholePercent(v.count, v.total), CounterGroup(v.count, v.total, v.rate_per_second),
          FormatBarDuration(std::max<std::int64_t>(elapsed, 0)),
          FormatBarDuration(RemainingSeconds(v.count, v.total, v.rate_per_second))};
}

int BarWidthOf(const ProgressView& v, const Parts& p) {
  int used = DisplayWidth(v.description) + static_cast<int>(p.counter.size()) +
             static_cast<int>(p.elapsed.size()) + static_cast<int>(p.remaining.size()) +
             kFixedColumns;
  return std::max(v.columns - used, 0);
}

}  // namespace

int BarWidth(const ProgressView& view) { return BarWidthOf(view, MakeParts(view)); }

std::string FormatProgressLine(const ProgressView& view) {
  Parts p = MakeParts(view);
  int width = BarWidthOf(view, p);
  int filled = static_cast<int>(static_cast<std::int64_t>(p.percent) * width / 100);

  std::string line(view.description);
  line += fmt::format("{:>4}% |", p.percent);
  for (int i = 0; i < filled; ++i) line += kFilledCell;
  line.append(static_cast<size_t>(width - filled), ' ');
  line += "| ";
  line += p.counter;
  if (p.percent < 100) {
    line += " [" + p.elapsed + ":" + p.remaining + "]";
  }
  return line;
}

}  // namespace platform
