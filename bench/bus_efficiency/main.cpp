// bus_efficiency [--seconds S]: the line handler saturating a line that rtu-sim paces at 9600 and
// 115200 baud (8N1), reading 10 and 125 holding registers back to back with Sleep = 1 ms. Prints
// achieved and theoretical requests per second, three runs each (min / median / max ratio);
// theoretical = wire time of request and response + max(3.5-character silence, Sleep): the pause
// before a request and the line's silence share one wait.
#include "rtu/handle.h"
#include "services/client/modbus_handler.h"
#include "support/quiet_stdout.h"
#include "support/rtu_sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;


}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  // The lines' frame trace goes to standard output, which stays parked on /dev/null for the whole
  // run (the trace is held and written up to a second late); the figures go to the real one.
  std::FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (report == nullptr) return 1;
  testsupport::QuietStdout quiet;
  std::fprintf(report, "%8s %10s %12s %14s %23s %9s\n", "baud", "registers", "achieved/s", "theoretical/s",
               "ratio min/median/max", "failures");
  std::fflush(report);
  for (const int baud : {9600, 115200}) {
    testsupport::RtuSim sim(R"({"slaves": [{"id": 1, "holding": [{"offset": 0, "counter": {"start": 0}}]}]})",
                            {"--baud", std::to_string(baud), "--char-bits", "10", "--fifo", "16"});
    if (!sim.ok()) {
      std::fprintf(stderr, "rtu-sim did not start: %s\n", sim.log().c_str());
      return 1;
    }
    services::ConnConfig config;
    config.Address = sim.path();
    config.Options.BaudRate = baud;
    config.Options.Parity = "none";
    config.Timeout = 1;
    config.Idle = 30;
    config.Sleep = 1;
    config.Delay = 1;
    auto opened = services::NewModbusHandler(config);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    auto& handler = **opened;
    rtu::SerialConfig serial;
    serial.BaudRate = baud;
    serial.Parity = std::string(1, 'N');
    const double silence = std::chrono::duration<double>(rtu::Handle::SilentInterval(serial)).count();
    for (const int n : {10, 125}) {
      const double characters = 8 + 5 + 2.0 * n;
      const double per_request = characters * 10 / baud + std::max(silence, 0.001);
      std::vector<double> rates;
      long failures = 0;
      for (int run = 0; run < 3; ++run) {
        long done = 0;
        for (int i = 0; i < 3; ++i) (void)handler.Read(1, 3, 0, static_cast<std::uint16_t>(n));
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
          if (!handler.Read(1, 3, 0, static_cast<std::uint16_t>(n)).ok()) ++failures;
          ++done;
        }
        rates.push_back(static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count());
      }
      std::sort(rates.begin(), rates.end());
      std::fprintf(report, "%8d %10d %12.1f %14.1f %7.3f/%.3f/%.3f %9ld\n", baud, n, rates[1], 1 / per_request,
                   rates[0] * per_request, rates[1] * per_request, rates[2] * per_request, failures);
      std::fflush(report);
    }
  }
  // The figures depend on how busy the machine was.
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) std::fprintf(report, "load average: %s", line);
    std::fclose(f);
  }
  std::fclose(report);
  return 0;
}
