#pragma once
// What the round-trip benchmarks share: back-to-back requests timed on the wall clock and on the
// calling thread's CPU clock, min / median / max over runs, and the machine's load for the record.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <time.h>

namespace benchutil {

inline double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figure {
  double rate = 0;    // requests per second
  double cpu_us = 0;  // this thread's CPU time per request
  long failures = 0;
};

// `seconds` of back-to-back requests.
inline Figure Measure(const std::function<bool()>& request, double seconds) {
  using Clock = std::chrono::steady_clock;
  long done = 0;
  Figure f;
  const double cpu0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (!request()) ++f.failures;
    ++done;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  f.rate = static_cast<double>(done) / wall;
  f.cpu_us = (ThreadCpuSeconds() - cpu0) / static_cast<double>(done) * 1e6;
  return f;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// "load average: ..." from /proc/loadavg: the figures depend on how busy the machine was.
inline void PrintLoadAverage() {
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) std::printf("load average: %s", line);
    std::fclose(f);
  }
}

}  // namespace benchutil
