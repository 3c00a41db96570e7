#pragma once
// What the benchmarks print beside their figures: the process's CPU time, the load average, and a
// figure over several runs as min / median / max.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace benchutil {

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of the whole process so far.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// "1.23 0.98 0.50", or "?".
inline std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) < 0) return "?";
  char b[64];
  std::snprintf(b, sizeof b, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return b;
}

inline void Report(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s min %12.2f  median %12.2f  max %12.2f  %s\n", name, v.front(), v[v.size() / 2], v.back(), unit);
}

// Reads "--name value" pairs into the whole numbers and texts named; other names are passed over.
inline void ReadOptions(int argc, char** argv, std::initializer_list<std::pair<const char*, int*>> numbers,
                        std::initializer_list<std::pair<const char*, std::string*>> texts = {}) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    for (const auto& [name, number] : numbers) {
      if (arg == name) *number = std::atoi(argv[i + 1]);
    }
    for (const auto& [name, text] : texts) {
      if (arg == name) *text = argv[i + 1];
    }
  }
}

}  // namespace benchutil
