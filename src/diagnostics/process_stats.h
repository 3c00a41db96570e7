#pragma once
// Figures about this process, read from /proc.

#include <chrono>
#include <cstdint>

namespace diagnostics {

struct ProcessStats {
  double uptimeSeconds = 0;      // since the process started
  std::int64_t rssBytes = -1;    // resident set size; -1 when unknown
  std::int64_t threads = -1;     // -1 when unknown
  std::int64_t openFds = -1;     // open file descriptors; -1 when unknown
};

ProcessStats ReadProcessStats();

}  // namespace diagnostics
