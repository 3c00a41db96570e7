/*
 * Writes the device JSON to a temp dir and runs the simulator either on a pseudo-terminal linked
 * at dir/line or on a TCP port. It counts as ready once the link exists, or once its log names the
 * port. Signals drive the running process: SIGHUP rereads the file, and SIGUSR1/SIGUSR2 silence
 * the slaves or let them answer.
 */
#include "support/rtu_sim.h"

#include <chrono>
#include <fstream>

#include <csignal>

#include <sys/stat.h>

namespace testsupport {

RtuSim::RtuSim(const std::string& config, const std::vector<std::string>& args) : path_(dir_.file("line")) {
  std::ofstream(dir_.file("devices.json")) << config;
  // Kept so Restart relaunches with the same arguments and link path.
  argv_ = {MRD_RTU_SIM, "--pty", "--link", path_, "--config", dir_.file("devices.json")};
  argv_.insert(argv_.end(), args.begin(), args.end());
  Launch();
}

void RtuSim::Launch() {
  Process::Options options;
  options.output_file = dir_.file("sim.log");
  process_ = Process(argv_, options);
  ok_ = wait_until(
      [&] {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0;
      },
      std::chrono::seconds(5));
}

void RtuSim::Stop() { process_.stop(); }

// Serial form only: the TCP constructor leaves argv_ empty.
bool RtuSim::Restart() {
  process_.stop();
  Launch();
  return ok_;
}

RtuSim::RtuSim(Tcp tcp, const std::string& config, const std::vector<std::string>& args) {
  std::ofstream(dir_.file("devices.json")) << config;
  // Port 0 lets the simulator take a free port, which it reports in its log.
  std::vector<std::string> argv{MRD_RTU_SIM, "--tcp", "0", "--framing", tcp.framing, "--config",
                                dir_.file("devices.json")};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options options;
  options.output_file = dir_.file("sim.log");
  process_ = Process(argv, options);
  // The first line names the port: "TCP 127.0.0.1:N".
  ok_ = wait_until(
      [&] {
        const std::string out = log();
        const auto at = out.find("TCP 127.0.0.1:");
        const auto end = out.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        // Any framing other than "mbap" or "ascii" gives the rtu+tcp scheme.
        const char* scheme = tcp.framing == "mbap" ? "tcp://" : tcp.framing == "ascii" ? "ascii+tcp://" : "rtu+tcp://";
        path_ = scheme + out.substr(at + 4, end - at - 4);
        return true;
      },
      std::chrono::seconds(5));
}

RtuSim::~RtuSim() { process_.stop(); }

void RtuSim::Reconfigure(const std::string& config) {
  std::ofstream(dir_.file("devices.json")) << config;
  // The temporary stream is closed at the end of the previous statement, so the file is complete
  // before the signal.
  process_.signal(SIGHUP);
}

void RtuSim::Silence(bool silent) { process_.signal(silent ? SIGUSR1 : SIGUSR2); }

}  // namespace testsupport
