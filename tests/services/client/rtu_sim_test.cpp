// ModbusHandler against the rtu-sim tool: faults a well-behaved slave never shows, slave ids
// above 247, and the simulator's changing and typed values.
#include "line_config.h"
#include "services/client/modbus_handler.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kFaultyLine = R"({
  "slaves": [
    {"ids": [1, 255], "holding": [{"offset": 0, "values": [11, 22]}]},
    {"id": 2, "holding": [{"offset": 0, "values": [11, 22]}], "fault": {"mode": "bad_crc"}},
    {"id": 3, "fault": {"mode": "exception", "code": 6}},
    {"id": 4, "fault": {"mode": "garbage", "length": 9}},
    {"id": 5, "fault": {"mode": "garbage", "length": 3}},
    {"id": 6, "fault": {"mode": "no_answer"}}
  ]
})";

// The same faults on a serial line, on RTU frames over TCP (a serial device server), over Modbus
// TCP, where the simulator's "bad_crc" is an answer with a wrong transaction id, and in Modbus
// ASCII on a serial line and over TCP, where it is a wrong LRC. Writes are kept on every line.
TEST(RtuSimLine, FaultsGiveTheirErrorsAndTheLineRecovers) {
  testsupport::RtuSim serial(kFaultyLine);
  testsupport::RtuSim rtu_over_tcp(testsupport::RtuSim::Tcp{"rtu"}, kFaultyLine);
  testsupport::RtuSim modbus_tcp(testsupport::RtuSim::Tcp{"mbap"}, kFaultyLine);
  testsupport::RtuSim serial_ascii(kFaultyLine, {"--framing", "ascii"});
  testsupport::RtuSim ascii_over_tcp(testsupport::RtuSim::Tcp{"ascii"}, kFaultyLine);
  constexpr int kLines = 5;
  struct Case {
    std::uint8_t slave;
    // Expected error prefix on each line (serial, rtu+tcp, tcp, serial ASCII, ascii+tcp); empty:
    // success with 11, 22.
    std::string error_prefix[kLines];
  } cases[] = {
      {1, {}},
      {255, {}},
      {2,
       {"设备数据读取失败,modbus: response crc '", "设备数据读取失败,modbus: response crc '",
        "设备数据读取失败,tcp: read timeout", "设备数据读取失败,modbus: response lrc '",
        "设备数据读取失败,modbus: response lrc '"}},
      {3, {"设备数据读取失败,modbus: exception '6' (server device busy), function '3'",
           "设备数据读取失败,modbus: exception '6' (server device busy), function '3'",
           "设备数据读取失败,modbus: exception '6' (server device busy), function '3'",
           "设备数据读取失败,modbus: exception '6' (server device busy), function '3'",
           "设备数据读取失败,modbus: exception '6' (server device busy), function '3'"}},
      // A whole frame's worth of noise fails the checks and keeps the connection. In ASCII it
      // rarely holds an LF: it runs into the inter-character limit or the time-out instead.
      {4, {"设备数据读取失败,modbus: response ", "设备数据读取失败,modbus: response ", "设备数据读取失败,",
           "设备数据读取失败,", "设备数据读取失败,"}},
      // A frame cut short runs into the inter-character limit, or the time-out: the line is reopened.
      {5, {"设备数据读取失败,serial: read timeout", "设备数据读取失败,tcp: read timeout", "设备数据读取失败,",
           "设备数据读取失败,", "设备数据读取失败,"}},
      {6, {"设备数据读取失败,serial: read timeout", "设备数据读取失败,tcp: read timeout",
           "设备数据读取失败,tcp: read timeout", "设备数据读取失败,serial: read timeout",
           "设备数据读取失败,tcp: read timeout"}},
      {1, {}},
  };
  const testsupport::RtuSim* lines[kLines] = {&serial, &rtu_over_tcp, &modbus_tcp, &serial_ascii, &ascii_over_tcp};
  for (int line = 0; line < kLines; ++line) {
    const auto& sim = *lines[line];
    ASSERT_TRUE(sim.ok()) << sim.log();
    ConnConfig config = TestLineConfig(sim.path());
    if (&sim == &serial_ascii) config.Options.Mode = "ascii";
    auto opened = NewModbusHandler(config);
    ASSERT_TRUE(opened.ok()) << sim.path() << ": " << opened.error();
    auto& h = **opened;
    for (const auto& c : cases) {
      const std::string& want = c.error_prefix[line];
      auto got = h.Read(c.slave, 3, 0, 2);
      if (want.empty()) {
        ASSERT_TRUE(got.ok()) << sim.path() << " slave " << int(c.slave) << ": " << got.error();
        EXPECT_EQ(*got, (Bytes{0, 11, 0, 22})) << sim.path() << " slave " << int(c.slave);
      } else {
        ASSERT_FALSE(got.ok()) << sim.path() << " slave " << int(c.slave);
        EXPECT_EQ(got.error().rfind(want, 0), 0u) << sim.path() << " slave " << int(c.slave) << ": " << got.error();
      }
    }
    auto written = h.Write(255, "register", 10, 2, false, Bytes{0xAB, 0xCD, 0x00, 0x01});
    ASSERT_TRUE(written.ok()) << sim.path() << ": " << written.error();
    auto back = h.Read(255, 3, 10, 2);
    ASSERT_TRUE(back.ok()) << sim.path() << ": " << back.error();
    EXPECT_EQ(*back, (Bytes{0xAB, 0xCD, 0x00, 0x01})) << sim.path();
  }
}

TEST(RtuSimLine, ServesChangingAndTypedValues) {
  testsupport::RtuSim sim(R"({
    "tick_ms": 50,
    "slaves": [{"id": 7,
      "holding": [{"offset": 0, "counter": {"start": 5, "step": 1}},
                  {"offset": 2, "type": "float32", "order": "CDAB", "value": 12.5},
                  {"offset": 4, "type": "int16", "values": [-2]}],
      "input": [{"offset": 0, "random_walk": {"start": 50, "min": 40, "max": 60, "step": 5}}],
      "coils": [{"offset": 0, "values": [true, false, true]}]}]})");
  ASSERT_TRUE(sim.ok()) << sim.log();
  auto opened = NewModbusHandler(TestLineConfig(sim.path()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& h = **opened;

  // 12.5f is 0x41480000; CDAB puts the low register first.
  auto regs = h.Read(7, 3, 2, 3);
  ASSERT_TRUE(regs.ok()) << regs.error();
  EXPECT_EQ(*regs, (Bytes{0x00, 0x00, 0x41, 0x48, 0xFF, 0xFE}));

  auto coils = h.Read(7, 1, 0, 3);
  ASSERT_TRUE(coils.ok()) << coils.error();
  EXPECT_EQ(*coils, (Bytes{0x05}));

  auto counter = [&] {
    auto r = h.Read(7, 3, 0, 1);
    return r.ok() ? ((*r)[0] << 8) | (*r)[1] : -1;
  };
  const int first = counter();
  ASSERT_GE(first, 5);
  EXPECT_TRUE(testsupport::wait_until([&] { return counter() > first; }, std::chrono::seconds(5)));

  for (int i = 0; i < 5; ++i) {
    auto walk = h.Read(7, 4, 0, 1);
    ASSERT_TRUE(walk.ok()) << walk.error();
    const int v = ((*walk)[0] << 8) | (*walk)[1];
    EXPECT_GE(v, 40);
    EXPECT_LE(v, 60);
  }

  // Writes are kept.
  ASSERT_TRUE(h.Write(7, "register", 100, 2, false, Bytes{0xAB, 0xCD, 0x00, 0x01}).ok());
  auto back = h.Read(7, 3, 100, 2);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (Bytes{0xAB, 0xCD, 0x00, 0x01}));
}

}  // namespace
}  // namespace services
