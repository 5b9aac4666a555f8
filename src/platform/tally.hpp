#pragma once

// Outcomes of one kind of write over a run, counted from whichever tasks write.

#include <atomic>
#include <cstdint>

namespace platform {

struct Tally {
  std::atomic<std::int64_t> ok{0};
  std::atomic<std::int64_t> failed{0};
  // Not written: the record already held what the write would send.
  std::atomic<std::int64_t> unchanged{0};

  void Count(bool written) { ++(written ? ok : failed); }
};

}  // namespace platform
