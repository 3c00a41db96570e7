// rtu_roundtrip [--seconds S] [--runs N]: requests per second and CPU time per request of our RTU
// master and of libmodbus' master, reading 10 and 125 holding registers from the same libmodbus
// slave over a socat pseudo-terminal pair. The masters take turns in N runs of S seconds each per
// master (ours, theirs, ours); the figures are min / median / max over the runs, the ratio
// computed within each run.
//
// libmodbus keeps no silence between frames, so for the like-for-like figure our master runs with
// the silence off too (a pseudo-terminal has no character timing); the row "ours, t3.5" shows the
// rate with the 1.75 ms silence a line above 19200 baud gets.
#include "bench/support/libmodbus_master.h"
#include "bench/support/round_trips.h"
#include "rtu/client.h"
#include "rtu/handle.h"
#include "support/modbus_slave.h"
#include "support/pty_pair.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Our master on `path`, connected; null when it cannot open the port.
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
    return nullptr;
  }
  return std::make_unique<rtu::Client>(handle);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = benchutil::ParseOptions(argc, argv, {.seconds = 0.4, .runs = 21});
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
  if (!ours_client || !silence_client) return 1;
  modbus_t* ctx = benchutil::ConnectLibmodbus(modbus_new_rtu(pty.a().c_str(), 115200, 'N', 8, 1));
  if (ctx == nullptr) return 1;
  std::uint16_t regs[125];

  benchutil::PrintPreamble(options.runs, options.seconds);
  for (const int n : {10, 125}) {
    const auto qty = static_cast<std::uint16_t>(n);
    auto ours = [&] { return ours_client->ReadHoldingRegisters(0, qty).ok(); };
    auto with_silence = [&] { return silence_client->ReadHoldingRegisters(0, qty).ok(); };
    auto theirs = [&] { return modbus_read_registers(ctx, 0, n, regs) == n; };
    for (int i = 0; i < 50; ++i) (void)(ours() && with_silence() && theirs());
    benchutil::Series our_series, silence_series, their_series;
    for (int run = 0; run < options.runs; ++run) {
      (void)benchutil::TakeTurns(ours, benchutil::InProcess(theirs), options.seconds, our_series, their_series);
      silence_series.Add(benchutil::Measure(with_silence, options.seconds / 4));
    }
    benchutil::PrintRow("ours, t3.5 kept", n, silence_series);
    benchutil::PrintComparison("libmodbus", n, our_series, their_series);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  benchutil::PrintLoadAtEnd();
  return 0;
}
