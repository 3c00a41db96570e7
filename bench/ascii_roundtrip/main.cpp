// ascii_roundtrip [--seconds S] [--runs N]: Modbus ASCII requests per second and CPU time per
// request of our master and of pymodbus' own master, reading 10 and 60 holding registers from one
// pymodbus ASCII slave over a socat pseudo-terminal pair. The masters take turns, one run each at
// a time, so that both see the same machine load; each figure is min / median / max over the runs.
//
// The slave is the same Python process for both, so the rates say how much of each round trip
// the master costs on top of it; CPU per request is each master's own.
#include "bench/support/round_trips.h"
#include "rtu/client.h"
#include "rtu/handle.h"
#include "support/process.h"
#include "support/pty_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>


namespace {

using benchutil::Figure;
using benchutil::Of;
using benchutil::Spread;

// pymodbus' master as its own process; its line "requests wall cpu failures".
bool Theirs(const std::string& path, std::uint16_t count, double seconds, const std::string& out, Figure& r) {
  testsupport::Process::Options options;
  options.output_file = out;
  testsupport::Process master({"/usr/bin/python3", MRD_PYMODBUS_MASTER, path, std::to_string(seconds),
                               std::to_string(count)},
                              options);
  const auto budget = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 20000);
  if (master.wait(budget) != 0) return false;
  std::ifstream in(out);
  double done = 0, wall = 0, cpu = 0;
  if (!(in >> done >> wall >> cpu >> r.failures) || done <= 0) return false;
  r.rate = done / wall;
  r.cpu_us = cpu / done * 1e6;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  testsupport::PtyPair pty;
  if (!pty.ok()) {
    std::fprintf(stderr, "socat pty pair did not come up\n");
    return 1;
  }
  testsupport::TempDir dir;
  testsupport::Process slave({"/usr/bin/python3", MRD_PYMODBUS_SLAVE, pty.b(), "ascii"});

  rtu::HandleConfig config;
  config.Serial.BaudRate = 115200;
  config.Serial.Parity = std::string(1, 'N');  // not = "N": a false -Wrestrict in GCC 12
  config.ResponseTimeout = std::chrono::seconds(1);
  config.SilenceOverride = std::chrono::microseconds(0);  // a pseudo-terminal has no character timing
  config.Ascii = true;
  rtu::LineAddress line;
  line.Path = pty.a();
  auto handle = rtu::Handle::ForLine(line, config);
  handle->SetSlaveId(1);
  rtu::Client client(handle);
  // pymodbus takes a few seconds to import and open its port.
  if (!testsupport::wait_until([&] { return client.ReadHoldingRegisters(0, 1).ok(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "the pymodbus ASCII slave did not answer\n");
    return 1;
  }

  std::printf("%-18s %10s %26s %26s %9s\n", "master", "registers", "requests/s min/med/max",
              "cpu us/req min/med/max", "failures");
  for (const std::uint16_t count : {std::uint16_t{10}, std::uint16_t{60}}) {
    std::vector<double> our_rate, our_cpu, their_rate, their_cpu, ratio;
    long our_failures = 0, their_failures = 0;
    for (int run = 0; run < runs; ++run) {
      const Figure ours =
          benchutil::Measure([&] { return client.ReadHoldingRegisters(0, count).ok(); }, seconds);
      // The port is pymodbus' alone while it runs; ours reopens it afterwards.
      (void)handle->Close();
      Figure theirs;
      if (!Theirs(pty.a(), count, seconds, dir.file("master.out"), theirs)) {
        std::fprintf(stderr, "pymodbus' master failed\n");
        return 1;
      }
      our_rate.push_back(ours.rate);
      our_cpu.push_back(ours.cpu_us);
      their_rate.push_back(theirs.rate);
      their_cpu.push_back(theirs.cpu_us);
      ratio.push_back(ours.rate / theirs.rate);
      our_failures += ours.failures;
      their_failures += theirs.failures;
    }
    auto row = [&](const char* name, const std::vector<double>& rate, const std::vector<double>& cpu, long failures) {
      const Spread r = Of(rate), c = Of(cpu);
      std::printf("%-18s %10d %8.0f %8.0f %8.0f %8.1f %8.1f %8.1f %9ld\n", name, count, r.min, r.median, r.max, c.min,
                  c.median, c.max, failures);
    };
    row("ours (ascii)", our_rate, our_cpu, our_failures);
    row("pymodbus (ascii)", their_rate, their_cpu, their_failures);
    const Spread q = Of(ratio);
    std::printf("ratio ours/pymodbus, rate, %d registers, per run: min %.2f median %.2f max %.2f\n\n", count, q.min,
                q.median, q.max);
  }
  benchutil::PrintLoadAverage();
  return 0;
}
