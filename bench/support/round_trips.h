#pragma once
// What the round-trip benchmarks share: back-to-back requests timed on the wall clock and on the
// calling thread's CPU clock, two masters taking turns within each run, min / median / max over
// runs with the ratio computed within each run, and the machine's load for the record.

#include "bench/support/figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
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

// One master's figures, a value per run.
struct Series {
  std::vector<double> rate, cpu_us;
  long failures = 0;

  void Add(const Figure& f) {
    rate.push_back(f.rate);
    cpu_us.push_back(f.cpu_us);
    failures += f.failures;
  }
};

// Another master for `seconds`, measured however it runs (in this process or its own); nullopt
// when it could not run.
using Timed = std::function<std::optional<Figure>(double seconds)>;

inline Timed InProcess(std::function<bool()> request) {
  return [request = std::move(request)](double seconds) { return std::optional<Figure>(Measure(request, seconds)); };
}

// One run of `seconds` per master: ours for half of them, theirs for all, ours for the other
// half, so that within a run both see the same machine load. False when theirs failed.
inline bool TakeTurns(const std::function<bool()>& ours, const Timed& theirs, double seconds, Series& our_series,
                      Series& their_series) {
  const Figure a = Measure(ours, seconds / 2);
  const std::optional<Figure> b = theirs(seconds);
  if (!b) return false;
  const Figure a2 = Measure(ours, seconds / 2);
  our_series.Add({(a.rate + a2.rate) / 2, (a.cpu_us + a2.cpu_us) / 2, a.failures + a2.failures});
  their_series.Add(*b);
  return true;
}

// `runs` runs of TakeTurns; false when theirs failed.
inline bool RunTurns(int runs, const std::function<bool()>& ours, const Timed& theirs, double seconds, Series& our_series,
                     Series& their_series) {
  for (int run = 0; run < runs; ++run) {
    if (!TakeTurns(ours, theirs, seconds, our_series, their_series)) return false;
  }
  return true;
}

// "--seconds S" and "--runs N" from the command line, over the given defaults.
struct Options {
  double seconds = 0;
  int runs = 0;
};

inline Options ParseOptions(int argc, char** argv, Options options) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) options.seconds = std::max(0.1, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) options.runs = std::max(1, std::atoi(argv[i + 1]));
  }
  return options;
}

// The lines above the table: how long each master ran, the load, the column heads.
inline void PrintPreamble(int runs, double turn_seconds) {
  std::printf("%d runs of %.1f s per master; min / median / max over the runs\n", runs, turn_seconds);
  std::printf("load average at start: %s\n\n", LoadAverage().c_str());
  std::printf("%-22s %9s %26s %26s %9s\n", "master", "registers", "requests/s min/med/max", "cpu us/req min/med/max",
              "failures");
}

inline void PrintRow(const char* name, int registers, const Series& s) {
  const Spread r = Of(s.rate), c = Of(s.cpu_us);
  std::printf("%-22s %9d %8.0f %8.0f %8.0f %8.1f %8.1f %8.1f %9ld\n", name, registers, r.min, r.median, r.max, c.min,
              c.median, c.max, s.failures);
}

// Both masters' rows, then the ratio ours / theirs of rate and CPU per request, taken within each run.
inline void PrintComparison(const char* theirs_name, int registers, const Series& ours, const Series& theirs) {
  PrintRow("ours", registers, ours);
  PrintRow(theirs_name, registers, theirs);
  std::vector<double> rate, cpu;
  for (std::size_t i = 0; i < ours.rate.size() && i < theirs.rate.size(); ++i) {
    rate.push_back(ours.rate[i] / theirs.rate[i]);
    cpu.push_back(ours.cpu_us[i] / theirs.cpu_us[i]);
  }
  const Spread r = Of(rate), c = Of(cpu);
  std::printf("ratio ours/%s (%d registers), min / median / max: rate %.2f / %.2f / %.2f, cpu per request %.2f / %.2f "
              "/ %.2f\n\n",
              theirs_name, registers, r.min, r.median, r.max, c.min, c.median, c.max);
}

inline void PrintLoadAtEnd() { std::printf("load average at end: %s\n", LoadAverage().c_str()); }

}  // namespace benchutil
