/*
 * Reads figures about this process from Linux /proc each time it is called. Each reader returns -1
 * when its source cannot be opened or parsed. ReadProcessStats gathers them together with the
 * uptime, which is measured on the steady clock from static initialisation.
 */
#include "diagnostics/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace diagnostics {

namespace {

// Taken when the program's static data is initialised, i.e. at process start.
const auto process_start = std::chrono::steady_clock::now();

std::int64_t read_rss() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  // statm's first two fields are the total and resident sizes in pages; the resident count is then
  // scaled by the page size, e.g. 2500 pages × 4096 = 10240000 bytes.
  if (!(statm >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

std::int64_t read_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test. substr(8) drops "Threads:", and stoll skips the tab
    // that follows.
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

std::int64_t count_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  std::int64_t n = 0;
  while (const dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries; descriptor names are digits.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  s.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start).count();
  s.rssBytes = read_rss();
  s.threads = read_threads();
  s.openFds = count_fds();
  return s;
}

}  // namespace diagnostics
