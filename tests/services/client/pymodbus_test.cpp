// ModbusHandler against pymodbus' RTU slave, a second independent implementation of the protocol.
#include "line_config.h"
#include "services/client/modbus_handler.h"
#include "support/process.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PymodbusSlave, EveryFunctionCode) {
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  testsupport::Process slave({"/usr/bin/python3", MRD_PYMODBUS_SLAVE, pty.b()});
  auto opened = NewModbusHandler(TestLineConfig(pty.a()));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& h = **opened;
  // pymodbus takes a few seconds to import and open its port.
  ASSERT_TRUE(testsupport::wait_until([&] { return h.Read(1, 3, 0, 1).ok(); }, std::chrono::seconds(20)));

  struct Read {
    std::int64_t area;
    std::uint16_t offset, quantity;
    Bytes want;
  } reads[] = {
      {1, 0, 4, {0x0D}},
      {2, 0, 2, {0x02}},
      {3, 0, 3, {0, 100, 0, 101, 0, 102}},
      {4, 98, 2, {0x01, 0x2A, 0x01, 0x2B}},  // 298, 299
  };
  for (const auto& r : reads) {
    auto got = h.Read(1, r.area, r.offset, r.quantity);
    ASSERT_TRUE(got.ok()) << "area " << r.area << ": " << got.error();
    EXPECT_EQ(*got, r.want) << "area " << r.area;
  }

  auto w = h.Write(1, "coil", 1, 1, true, Bytes{0xFF, 0x00});
  ASSERT_TRUE(w.ok()) << w.error();
  w = h.Write(1, "coil", 8, 9, false, Bytes{0xFF, 0x01});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(*w, (Bytes{0x00, 0x09}));
  auto coils = h.Read(1, 1, 0, 17);
  ASSERT_TRUE(coils.ok()) << coils.error();
  EXPECT_EQ(*coils, (Bytes{0x0F, 0xFF, 0x01}));

  w = h.Write(1, "register", 10, 1, true, Bytes{0xBE, 0xEF});
  ASSERT_TRUE(w.ok()) << w.error();
  w = h.Write(1, "register", 11, 2, false, Bytes{0x80, 0x00, 0x7F, 0xFF});
  ASSERT_TRUE(w.ok()) << w.error();
  auto regs = h.Read(1, 3, 10, 3);
  ASSERT_TRUE(regs.ok()) << regs.error();
  EXPECT_EQ(*regs, (Bytes{0xBE, 0xEF, 0x80, 0x00, 0x7F, 0xFF}));

  // Outside the slave's blocks: an exception, and the line stays usable.
  auto bad = h.Read(1, 3, 500, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("设备数据读取失败,modbus: exception '2'", 0), 0u) << bad.error();
  EXPECT_TRUE(h.Read(1, 4, 0, 1).ok());
}

}  // namespace
}  // namespace services
