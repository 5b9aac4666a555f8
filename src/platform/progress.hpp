#pragma once

// The terminal progress bar: drawn on standard error, its final line feed on standard output.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/output.hpp"

namespace platform {

// What the bar draws on; injected so that tests can fix it.
struct Terminal {
  Output* err = nullptr;         // where the bar is drawn
  Output* out = nullptr;         // where the final line feed goes
  std::function<int()> columns;  // the terminal's width
};

// Standard error and output; the width asked from standard output, else standard error, else 80.
Terminal SystemTerminal();

class ProgressBar {
 public:
  ProgressBar(std::int64_t total, std::string description);
  ProgressBar(std::int64_t total, std::string description, const Clock& clock, Terminal terminal);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Add(std::int64_t n = 1);
  // Sets the count to the total; after completion it only blanks the line.
  void Finish();
  // Ends the line where the bar stands, without drawing it again: for a run stopped before its
  // end, so that what follows starts on a line of its own. Later steps draw nothing.
  void EndLine();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
