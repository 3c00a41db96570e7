// tcp_roundtrip [--seconds S] [--runs N]: Modbus TCP round trips per second and CPU time per
// request of our master (Handle over MBAP framing and a TCP transport) and of libmodbus' master,
// reading 10 and 125 holding registers from the same libmodbus TCP server on loopback, each
// master on its own connection. The two masters take turns in N runs of S seconds each per
// master (ours, theirs, ours); the figures are min / median / max over the runs, the ratio computed
// within each run.
#include "bench/support/libmodbus_master.h"
#include "bench/support/round_trips.h"
#include "rtu/client.h"
#include "rtu/framing.h"
#include "rtu/handle.h"
#include "rtu/tcp_transport.h"
#include "support/modbus_slave.h"
#include "support/process.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  const auto options = benchutil::ParseOptions(argc, argv, {.seconds = 0.4, .runs = 21});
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

  modbus_t* ctx = benchutil::ConnectLibmodbus(modbus_new_tcp("127.0.0.1", port));
  if (ctx == nullptr) return 1;
  std::uint16_t regs[125];

  benchutil::PrintPreamble(options.runs, options.seconds);
  for (const int n : {10, 125}) {
    const auto qty = static_cast<std::uint16_t>(n);
    auto ours = [&] { return ours_client.ReadHoldingRegisters(0, qty).ok(); };
    auto theirs = [&] { return modbus_read_registers(ctx, 0, n, regs) == n; };
    for (int i = 0; i < 200; ++i) (void)(ours() && theirs());
    benchutil::Series our_series, their_series;
    (void)benchutil::RunTurns(options.runs, ours, benchutil::InProcess(theirs), options.seconds, our_series, their_series);
    benchutil::PrintComparison("libmodbus", n, our_series, their_series);
  }
  modbus_close(ctx);
  modbus_free(ctx);
  benchutil::PrintLoadAtEnd();
  return 0;
}
