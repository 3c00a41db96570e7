#pragma once
// Test support: child processes started and stopped by PID, free loopback ports, and waiting on a
// condition with a deadline (never a bare sleep).

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A child process; the destructor stops it (SIGTERM, then SIGKILL after a grace period).
class Process {
 public:
  struct Options {
    std::string working_dir{};                 // empty: the current directory
    std::map<std::string, std::string> env{};  // added to / overriding the inherited environment
    std::string output_file{};                 // stdout and stderr go here; empty: /dev/null
  };

  Process() = default;
  Process(const std::vector<std::string>& argv, const Options& options);
  Process(const std::vector<std::string>& argv) : Process(argv, Options{}) {}
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` to the child.
  void signal(int sig);
  // Waits up to `timeout` for the child to end; returns its exit status (128+signal when killed by
  // one), or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  // SIGTERM, wait up to `grace`, then SIGKILL. Returns the exit status as wait() does.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A listening socket on a free port of 127.0.0.1 (close-on-exec), its port in `*port` (0 when none).
int listen_loopback(int* port);
// A TCP connection to 127.0.0.1:`port` (close-on-exec, blocking); -1 when it cannot be made.
int connect_loopback(int port);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces a file's content with `text`.
void write_file(const std::string& path, const std::string& text);
// Options of a child process: working directory (empty: ours) and the file taking its output.
Process::Options child_options(const std::string& dir, const std::string& output);

// A fresh directory under /tmp, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
