#include "platform/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "platform/mutex.hpp"
#include "platform/progress_line.hpp"

namespace platform {

namespace {

using std::chrono::steady_clock;

// A new rate is measured only at a step more than this long after the previous measurement,
// so that bursts of quick steps do not swing the estimate.
constexpr auto kMeasureEvery = std::chrono::milliseconds(500);
constexpr size_t kRatesKept = 10;
// Steps closer together than this are not drawn (except the one that completes the bar).
constexpr auto kDrawEvery = std::chrono::milliseconds(65);
constexpr int kDefaultColumns = 80;

int ColumnsOf(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 0;
}

double Seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Steps per second; no time passed gives 0 (nothing to measure yet).
double RateOver(std::int64_t steps, steady_clock::duration d) {
  double s = Seconds(d);
  return s > 0 ? static_cast<double>(steps) / s : 0;
}

}  // namespace

Terminal SystemTerminal() {
  return {&StderrOutput(), &StdoutOutput(), [] {
            if (int c = ColumnsOf(STDOUT_FILENO); c > 0) return c;
            if (int c = ColumnsOf(STDERR_FILENO); c > 0) return c;
            return kDefaultColumns;
          }};
}

struct ProgressBar::State {
  State(std::int64_t total, std::string description, const Clock& clock, Terminal terminal)
      : total(total),
        description(std::move(description)),
        clock(clock),
        terminal(std::move(terminal)),
        created(clock.Monotonic()),
        last_draw(created),
        last_measure(created) {}

  int Columns() const { return terminal.columns ? terminal.columns() : kDefaultColumns; }

  void Write(Output* out, const std::string& bytes) {
    if (out != nullptr) out->Write(bytes);
  }

  // Carriage return, blanks over the widest line drawn so far, carriage return.
  std::string Blanking() const REQUIRES(mu) {
    return "\r" + std::string(static_cast<size_t>(widest), ' ') + "\r";
  }

  void Draw(steady_clock::time_point now, double rate) REQUIRES(mu) {
    ProgressView view{description, count, total, now - created, rate, Columns()};
    std::string line = FormatProgressLine(view);
    Write(terminal.err, Blanking() + "\r" + line);
    widest = std::max(widest, DisplayWidth(line));
    last_draw = now;
  }

  void Measure(steady_clock::time_point now) REQUIRES(mu) {
    if (now - last_measure <= kMeasureEvery) return;
    rates.push_back(RateOver(count - measured_count, now - last_measure));
    if (rates.size() > kRatesKept) rates.pop_front();
    last_measure = now;
    measured_count = count;
  }

  double AverageRate(steady_clock::time_point now) const REQUIRES(mu) {
    if (rates.empty()) return RateOver(count, now - created);
    double sum = 0;
    for (double r : rates) sum += r;
    return sum / static_cast<double>(rates.size());
  }

  // The final line at the overall rate, then the line feed on standard output.
  void Complete(steady_clock::time_point now) REQUIRES(mu) {
    Draw(now, RateOver(count, now - created));
    Write(terminal.out, "\n");
    done = true;
  }

  // Steps may come from several workers; the drawing state is theirs in turn.
  Mutex mu;
  const std::int64_t total;
  const std::string description;
  const Clock& clock;
  const Terminal terminal;
  const steady_clock::time_point created;
  steady_clock::time_point last_draw GUARDED_BY(mu);
  steady_clock::time_point last_measure GUARDED_BY(mu);
  std::int64_t count GUARDED_BY(mu) = 0;
  std::int64_t measured_count GUARDED_BY(mu) = 0;
  std::deque<double> rates GUARDED_BY(mu);
  int widest GUARDED_BY(mu) = 0;
  bool done GUARDED_BY(mu) = false;
};

ProgressBar::ProgressBar(std::int64_t total, std::string description)
    : ProgressBar(total, std::move(description), DefaultClock(), SystemTerminal()) {}

ProgressBar::ProgressBar(std::int64_t total, std::string description, const Clock& clock,
                         Terminal terminal)
    : state_(std::make_unique<State>(total, std::move(description), clock, std::move(terminal))) {
  if (total <= 0) {
    // Nothing to wait for: shown once at 0 %, with its time group, and done.
    State& s = *state_;
    MutexLock lock(s.mu);
    s.Draw(s.created, 0);
    s.Write(s.terminal.out, "\n");
    s.done = true;
  }
}

ProgressBar::~ProgressBar() = default;

void ProgressBar::Add(std::int64_t n) {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.done) return;
  auto now = s.clock.Monotonic();
  s.count += n;
  s.Measure(now);
  if (s.count >= s.total) {
    s.Complete(now);
  } else if (now - s.last_draw >= kDrawEvery) {
    s.Draw(now, s.AverageRate(now));
  }
}

void ProgressBar::Finish() {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.done) {
    s.Write(s.terminal.err, s.Blanking());
    return;
  }
  s.count = s.total;
  s.Complete(s.clock.Monotonic());
}

void ProgressBar::EndLine() {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.done) return;
  s.Write(s.terminal.out, "\n");
  s.done = true;
}

}  // namespace platform
