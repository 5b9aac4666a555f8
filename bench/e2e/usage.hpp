#pragma once

// The processor time the calling process has used so far, for the bare libcurl references of
// the end-to-end benchmark.

#include <sys/resource.h>

namespace bench {

struct Usage {
  double user = 0, sys = 0;  // microseconds
};

inline double Micros(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}

inline Usage Now() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {Micros(r.ru_utime), Micros(r.ru_stime)};
}

}  // namespace bench
