// rtu_roundtrip [--seconds S] (per master and size, in alternating slices): requests per second and CPU time per request of our RTU master and
// of libmodbus' master, reading 10 and 125 holding registers from the same libmodbus slave over a
// socat pseudo-terminal pair.
//
// libmodbus keeps no silence between frames, so for the like-for-like figure our master runs with
// the silence off too (a pseudo-terminal has no character timing); the row "ours, t3.5" shows the
// rate with the 1.75 ms silence a line above 19200 baud gets.
#include "bench/support/round_trips.h"
#include "rtu/client.h"
#include "rtu/handle.h"
#include "support/modbus_slave.h"
#include "support/pty_pair.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <time.h>

#include <modbus.h>

namespace {

using Clock = std::chrono::steady_clock;

using benchutil::ThreadCpuSeconds;

struct Figure {
  long done = 0;
  long failures = 0;
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of this thread's CPU time
  double rate() const { return static_cast<double>(done) / wall; }
  double cpu_us() const { return cpu / static_cast<double>(done) * 1e6; }
};

// Adds `seconds` of back-to-back requests to `f`.
void Measure(const std::function<bool()>& request, double seconds, Figure& f) {
  const double cpu0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (!request()) ++f.failures;
    ++f.done;
  }
  f.wall += std::chrono::duration<double>(Clock::now() - start).count();
  f.cpu += ThreadCpuSeconds() - cpu0;
}

std::unique_ptr<rtu::Client> OurMaster(const std::string& path, bool keep_silence) {
  rtu::HandleConfig config;
  config.Serial.Path = path;
  config.Serial.BaudRate = 115200;
  config.Serial.Parity = std::string(1, 'N');  // not = "N": a false -Wrestrict in GCC 12
  config.ResponseTimeout = std::chrono::seconds(1);
  if (!keep_silence) config.SilenceOverride = std::chrono::microseconds(0);
  auto handle = std::make_shared<rtu::Handle>(config);
  handle->SetSlaveId(1);
  if (auto c = handle->Connect(); !c) {
    std::fprintf(stderr, "connect: %s\n", c.error().c_str());
    std::exit(1);
  }
  return std::make_unique<rtu::Client>(handle);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  testsupport::PtyPair pty;
  if (!pty.ok()) {
    std::fprintf(stderr, "socat pty pair did not come up\n");
    return 1;
  }
  testsupport::ModbusSlave slave(pty.b(), 1, 200);
  if (!slave.ok()) {
    std::fprintf(stderr, "libmodbus slave did not start\n");
    return 1;
  }

  auto ours_client = OurMaster(pty.a(), false);
  auto silence_client = OurMaster(pty.a(), true);
  modbus_t* ctx = modbus_new_rtu(pty.a().c_str(), 115200, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 1, 0);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  std::uint16_t regs[125];

  std::printf("%-22s %10s %12s %12s %9s\n", "master", "registers", "requests/s", "cpu us/req", "failures");
  for (const int n : {10, 125}) {
    const auto qty = static_cast<std::uint16_t>(n);
    auto ours = [&] { return ours_client->ReadHoldingRegisters(0, qty).ok(); };
    auto with_silence = [&] { return silence_client->ReadHoldingRegisters(0, qty).ok(); };
    auto theirs = [&] { return modbus_read_registers(ctx, 0, n, regs) == n; };
    for (int i = 0; i < 50; ++i) (void)(ours() && with_silence() && theirs());
    // Short alternating slices, so that both masters see the same machine load.
    Figure f_ours, f_silence, f_theirs;
    constexpr int kSlices = 20;
    for (int slice = 0; slice < kSlices; ++slice) {
      Measure(ours, seconds / kSlices, f_ours);
      Measure(theirs, seconds / kSlices, f_theirs);
      Measure(with_silence, seconds / kSlices / 4, f_silence);
    }
    auto row = [&](const char* name, const Figure& f) {
      std::printf("%-22s %10d %12.0f %12.1f %9ld\n", name, n, f.rate(), f.cpu_us(), f.failures);
    };
    row("ours", f_ours);
    row("ours, t3.5 kept", f_silence);
    row("libmodbus", f_theirs);
    std::printf("ratio ours/libmodbus (%d registers): rate %.2f, cpu per request %.2f\n\n", n,
                f_ours.rate() / f_theirs.rate(), f_ours.cpu_us() / f_theirs.cpu_us());
  }
  modbus_close(ctx);
  modbus_free(ctx);
  benchutil::PrintLoadAverage();
  return 0;
}
