#pragma once
// Runs the rtu-sim tool on its own pseudo-terminal, or on a TCP port, for a test: the device file
// is written to a temp dir, the line is reachable at path(), and the simulator is stopped by PID.

#include "support/process.h"

#include <string>
#include <vector>

namespace testsupport {

class RtuSim {
 public:
  // `config` is the device file's JSON text; `args` are extra command-line options.
  explicit RtuSim(const std::string& config, const std::vector<std::string>& args = {});
  struct Tcp {
    std::string framing;  // "rtu", "ascii" or "mbap"
  };
  // Serves on a free TCP port of 127.0.0.1; path() is then "rtu+tcp://127.0.0.1:N" (framing "rtu"),
  // "ascii+tcp://127.0.0.1:N" ("ascii") or "tcp://127.0.0.1:N" ("mbap").
  RtuSim(Tcp tcp, const std::string& config, const std::vector<std::string>& args = {});
  ~RtuSim();
  RtuSim(const RtuSim&) = delete;
  RtuSim& operator=(const RtuSim&) = delete;

  bool ok() const { return ok_; }
  // A symbolic link to the simulator's pseudo-terminal, or its TCP line: open it as the device path.
  const std::string& path() const { return path_; }
  // Replaces the device file and has the running simulator read it again (SIGHUP); the line stays
  // the same. The new file applies from the simulator's next wake-up (at most one tick).
  void Reconfigure(const std::string& config);
  // Silences every slave (no answers, writes not applied) or lets them answer again, at once
  // (SIGUSR1 / SIGUSR2); values and faults are kept.
  void Silence(bool silent);
  // What the simulator wrote (stdout and stderr; frames with --verbose).
  std::string log() const { return read_file(dir_.file("sim.log")); }

  // A serial simulator's device going away and coming back: Stop ends the simulator (its
  // pseudo-terminal hangs up and path() disappears); Restart starts it again with the same device
  // file, options and path() and returns once the path exists again.
  void Stop();
  bool Restart();

 private:
  void Launch();

  TempDir dir_;
  std::vector<std::string> argv_;
  std::string path_;
  Process process_;
  bool ok_ = false;
};

}  // namespace testsupport
