#pragma once
// What a child process holds, read from /proc: open descriptors, threads and resident memory.

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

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

}  // namespace benchutil
