#pragma once
// What a child process holds, read from /proc: open descriptors, threads and resident memory; and
// the CPU time it has used.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace benchutil {

struct ProcessSample {
  long fds = 0;      // entries of /proc/PID/fd
  long threads = 0;  // "Threads:" of /proc/PID/status
  long rssKb = 0;    // "VmRSS:" of /proc/PID/status
};

inline ProcessSample ReadProcess(pid_t pid) {
  ProcessSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) s.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return s;
}

// User + system CPU seconds of a process, all its threads; 0 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name = text.rfind(')');  // fields follow the command name
  if (name == std::string::npos || name + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(name + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (f.size() <= 12) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace benchutil
