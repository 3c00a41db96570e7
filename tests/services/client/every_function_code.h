/*
 * Runs a fixed round of reads, single and multiple writes, read-backs and one out-of-range read
 * through the handler, so the same checks hold on every kind of line; each failure names `line`.
 * The reads expect the slave's starting data, so the slave must be fresh.
 */
#pragma once
// The reads and writes of every function code the driver uses, against a slave (id 1) holding the
// data of pymodbus_slave.py / pymodbus_tcp_slave.py.

#include "services/client/modbus_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace services {

inline void ExpectEveryFunctionCode(ModbusHandler& h, const std::string& line) {
  SCOPED_TRACE(line);
  using Bytes = std::vector<std::uint8_t>;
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
  // Seventeen coils in three bytes: 0x0F is coils 0, 2 and 3 of the starting 0x0D plus coil 1 just
  // written, 0xFF is coils 8-15, and 0x01 is coil 16.
  EXPECT_EQ(*coils, (Bytes{0x0F, 0xFF, 0x01}));

  w = h.Write(1, "register", 10, 1, true, Bytes{0xBE, 0xEF});
  ASSERT_TRUE(w.ok()) << w.error();
  w = h.Write(1, "register", 11, 2, false, Bytes{0x80, 0x00, 0x7F, 0xFF});
  ASSERT_TRUE(w.ok()) << w.error();
  auto regs = h.Read(1, 3, 10, 3);
  ASSERT_TRUE(regs.ok()) << regs.error();
  EXPECT_EQ(*regs, (Bytes{0xBE, 0xEF, 0x80, 0x00, 0x7F, 0xFF}));

  // Outside the server's blocks: an exception, and the line stays usable.
  auto bad = h.Read(1, 3, 500, 2);
  ASSERT_FALSE(bad.ok());
  // rfind at position 0 only checks how the message starts, whatever follows.
  EXPECT_EQ(bad.error().rfind("设备数据读取失败,modbus: exception '2'", 0), 0u) << bad.error();
  EXPECT_TRUE(h.Read(1, 4, 0, 1).ok());
}

}  // namespace services
