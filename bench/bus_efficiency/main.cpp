// bus_efficiency [--seconds S]: the line handler saturating a line that rtu-sim paces at 9600 and
// 115200 baud (8N1), reading 10 and 125 holding registers back to back with Sleep = 1 ms. Prints
// achieved and theoretical requests per second, three runs each (min / median / max ratio);
// theoretical = wire time of request and response + max(3.5-character silence, Sleep): the pause
// before a request and the line's silence share one wait. A second anchor measured in the same
// run: the harness's own pseudo-terminal round trip (the request to a waiting peer, the answer back
// to us waiting), which a real line does not have; the last column is the ratio with it added to
// the theoretical time of a request.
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
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool ReadFully(int fd, std::size_t count) {
  std::uint8_t buf[256];
  for (std::size_t got = 0; got < count;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Median and 90th percentile, in microseconds, of `rounds` round trips through a pseudo-terminal
// pair: 8 bytes to a peer thread waiting in poll, 25 bytes back to us waiting in poll, with the
// line idle about 2 ms in between as in the paced runs. Empty when no pseudo-terminal opens.
std::vector<double> PtyRoundTrip(int rounds) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return {};
  int peer_fd = -1;
  if (::grantpt(master) == 0 && ::unlockpt(master) == 0) peer_fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (peer_fd < 0) {
    ::close(master);
    return {};
  }
  for (const int fd : {master, peer_fd}) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  std::thread peer([&] {
    const std::uint8_t answer[25] = {};
    for (int i = 0; i < rounds; ++i) {
      if (!ReadFully(peer_fd, 8) || ::write(peer_fd, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) return;
    }
  });
  std::vector<double> micros;
  const std::uint8_t request[8] = {};
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = Clock::now();
    if (::write(master, request, sizeof request) != static_cast<ssize_t>(sizeof request) || !ReadFully(master, 25)) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  peer.join();
  ::close(peer_fd);
  ::close(master);
  if (micros.empty()) return {};
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 9 / 10]};
}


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
  const std::vector<double> floor = PtyRoundTrip(300);
  const double floorSeconds = floor.empty() ? 0 : floor[0] / 1e6;
  if (!floor.empty()) {
    std::fprintf(report, "harness: pseudo-terminal round trip %.0f us median, %.0f us 90th percentile (300 rounds)\n",
                 floor[0], floor[1]);
  }
  std::fprintf(report, "%8s %10s %12s %14s %23s %9s %16s\n", "baud", "registers", "achieved/s", "theoretical/s",
               "ratio min/median/max", "failures", "median vs +pty");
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
      std::fprintf(report, "%8d %10d %12.1f %14.1f %7.3f/%.3f/%.3f %9ld %16.3f\n", baud, n, rates[1], 1 / per_request,
                   rates[0] * per_request, rates[1] * per_request, rates[2] * per_request, failures,
                   rates[1] * (per_request + floorSeconds));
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
