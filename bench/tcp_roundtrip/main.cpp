// tcp_roundtrip [--seconds S] [--runs N]: Modbus TCP round trips per second and CPU time per
// request of our master (Handle over MBAP framing and a TCP transport) and of libmodbus' master,
// reading 10 and 125 holding registers from the same libmodbus TCP server on loopback, each
// master on its own connection. The two masters take turns in N runs of S/N seconds each; the
// figures are min / median / max over the runs, the ratio computed within each run.
#include "bench/support/round_trips.h"
#include "rtu/client.h"
#include "rtu/framing.h"
#include "rtu/handle.h"
#include "rtu/tcp_transport.h"
#include "support/modbus_slave.h"
#include "support/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <modbus.h>

using benchutil::Figure;
using benchutil::Measure;
using benchutil::Of;
using benchutil::Spread;

int main(int argc, char** argv) {
  double seconds = 6;
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const int port = testsupport::free_port();
  testsupport::ModbusSlave server(testsupport::ModbusSlave::Tcp{port}, 200);
  if (!server.ok()) {
    std::fprintf(stderr, "libmodbus server did not start on port %d\n", port);
    return 1;
  }

  rtu::HandleConfig config;
  config.ResponseTimeout = std::chrono::seconds(1);
  auto handle = std::make_shared<rtu::Handle>(config, rtu::Framing(rtu::Framing::Kind::kMbap),
                                              std::make_unique<rtu::TcpTransport>("127.0.0.1", port));
  handle->SetSlaveId(1);
  if (auto c = handle->Connect(); !c) {
    std::fprintf(stderr, "connect: %s\n", c.error().c_str());
    return 1;
  }
  rtu::Client ours_client(handle);

  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 1, 0);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  std::uint16_t regs[125];

  std::printf("%d runs of %.1f s per master and size; min / median / max over the runs\n\n", runs, seconds / runs);
  std::printf("%-10s %10s %26s %26s %9s\n", "master", "registers", "requests/s", "cpu us/req", "failures");
  for (const int n : {10, 125}) {
    const auto qty = static_cast<std::uint16_t>(n);
    auto ours = [&] { return ours_client.ReadHoldingRegisters(0, qty).ok(); };
    auto theirs = [&] { return modbus_read_registers(ctx, 0, n, regs) == n; };
    for (int i = 0; i < 200; ++i) (void)(ours() && theirs());
    std::vector<double> rate_ours, rate_theirs, cpu_ours, cpu_theirs, rate_ratio, cpu_ratio;
    long failures_ours = 0, failures_theirs = 0;
    for (int run = 0; run < runs; ++run) {
      // Alternating halves, so that both masters see the same machine load within a run.
      Figure a = Measure(ours, seconds / runs / 4);
      Figure b = Measure(theirs, seconds / runs / 2);
      Figure a2 = Measure(ours, seconds / runs / 4);
      a.rate = (a.rate + a2.rate) / 2;
      a.cpu_us = (a.cpu_us + a2.cpu_us) / 2;
      a.failures += a2.failures;
      rate_ours.push_back(a.rate);
      rate_theirs.push_back(b.rate);
      cpu_ours.push_back(a.cpu_us);
      cpu_theirs.push_back(b.cpu_us);
      rate_ratio.push_back(a.rate / b.rate);
      cpu_ratio.push_back(a.cpu_us / b.cpu_us);
      failures_ours += a.failures;
      failures_theirs += b.failures;
    }
    auto row = [&](const char* name, const std::vector<double>& rate, const std::vector<double>& cpu, long failures) {
      const Spread r = Of(rate), c = Of(cpu);
      std::printf("%-10s %10d %8.0f %8.0f %8.0f %8.1f %8.1f %8.1f %9ld\n", name, n, r.min, r.median, r.max, c.min,
                  c.median, c.max, failures);
    };
    row("ours", rate_ours, cpu_ours, failures_ours);
    row("libmodbus", rate_theirs, cpu_theirs, failures_theirs);
    const Spread rr = Of(rate_ratio), cr = Of(cpu_ratio);
    std::printf("ratio ours/libmodbus (%d registers): rate %.2f / %.2f / %.2f, cpu per request %.2f / %.2f / %.2f\n\n",
                n, rr.min, rr.median, rr.max, cr.min, cr.median, cr.max);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  benchutil::PrintLoadAverage();
  return 0;
}
