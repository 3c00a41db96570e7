/*
 * Tests ConfigCheck::Run on documents decoded with models::DecodeModels. Each broken document must
 * yield exactly one problem whose describeProblem text starts with the expected message. A clean
 * document must yield no problems, a read plan per device and its lines from Ports. Doc builds
 * small one-model documents, and Problems turns a document into its rendered messages.
 */
#include "services/device/config_check.h"

#include "models/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One model "m" with `tags` (JSON) and the given devices (JSON objects), on one serial line.
std::string Doc(const std::string& tags, const std::string& devices = R"({"id":"d1"})",
                const std::string& settings = R"("devPath":"/dev/ttyS0","address":1)") {
  // The settings argument is spliced inside the settings braces, so it is a list of JSON members
  // without braces. The defaults give one device, d1, on /dev/ttyS0 at slave address 1.
  return R"([{"id":"m","device":{"settings":{)" + settings + R"(},"tags":[)" + tags + R"(]},"devices":[)" +
         devices + "]}]";
}

// A decode failure is recorded as a test failure and returns no problems, so the caller's size
// assertion fails as well.
std::vector<std::string> Problems(const std::string& doc) {
  auto models = models::DecodeModels(doc);
  EXPECT_TRUE(models.ok()) << doc;
  if (!models) return {};
  std::vector<std::string> out;
  for (const auto& p : services::ConfigCheck::Run(*models, {}, false).Problems()) {
    out.push_back(services::describeProblem(p));
  }
  return out;
}

// A valid FloatBE tag over holding registers 0 and 1. Device-level cases add it so the device has
// a tag, and the overlap case places w at offset 1, inside it.
const char* kGood = R"({"id":"v","offset":0,"area":3,"dataType":"FloatBE"})";

// Each broken document yields exactly the one problem named, with the ids that locate it.
TEST(ConfigCheck, NamesEachProblemWithItsIds) {
  struct Case {
    const char* name;
    std::string doc;
    std::string problem;
  };
  // The numbers behind the messages: DoubleBE needs 8 bytes, but a length of 2 registers holds 4.
  // A String length of 130 exceeds the 125-register quantity limit. Under autoAddr, kGood's offset
  // 0 is lowered to -1. Slave address 300 keeps its low 8 bits, 300 - 256 = 44. A device with no
  // address gets 0, the broadcast address. The second model's d1 replaces the first, so only the
  // one in n is named.
  const Case cases[] = {
      {"area naming no function", Doc(std::string(kGood) + R"(,{"id":"x","offset":5,"area":7,"dataType":"UInt16BE"})"),
       "型号 [m] 资产 [d1] 点 [x]: 区域7不对应任何功能码"},
      {"unknown data type", Doc(R"({"id":"x","offset":0,"area":3,"dataType":"Float"})"),
       "型号 [m] 资产 [d1] 点 [x]: 未知数据类型\"Float\""},
      {"type longer than its length", Doc(R"({"id":"x","offset":0,"area":3,"dataType":"DoubleBE","length":2})"),
       "型号 [m] 资产 [d1] 点 [x]: 数据类型DoubleBE放不进2个寄存器: 数据转换,DoubleBE需要8字节,实际4字节"},
      {"a register type on coils", Doc(R"({"id":"x","offset":0,"area":1,"dataType":"Int16BE"})"),
       "型号 [m] 资产 [d1] 点 [x]: 数据类型Int16BE放不进1位"},
      {"bit index beyond the register", Doc(R"({"id":"x","offset":0,"area":3,"dataType":"Boolean","index":16})"),
       "型号 [m] 资产 [d1] 点 [x]: 位下标16超出点位的1个寄存器"},
      {"overlapping tags", Doc(std::string(kGood) + R"(,{"id":"w","offset":1,"area":3,"dataType":"UInt16BE"})"),
       "型号 [m] 资产 [d1] 点 [w]: 与点 [v] 地址重叠(保持寄存器 1)"},
      {"one bit twice", Doc(R"({"id":"a","offset":4,"area":3,"dataType":"Boolean","index":3},
                               {"id":"b","offset":4,"area":3,"dataType":"Boolean","index":3})"),
       "型号 [m] 资产 [d1] 点 [b]: 与点 [a] 读取同一位(保持寄存器 4 位3)"},
      {"read over 125 registers", Doc(R"({"id":"s","offset":0,"area":3,"dataType":"String","length":130})"),
       "型号 [m] 资产 [d1] 点 [s]: 读取请求保持寄存器 0起130个,每次都会被拒绝: modbus: quantity '130' must be "
       "between '1' and '125'"},
      {"offset below 0 under automatic addressing",
       Doc(kGood, R"({"id":"d1"})", R"("devPath":"/dev/ttyS0","address":1,"autoAddr":true)"),
       "型号 [m] 资产 [d1] 点 [v]: 地址-1起2个超出0-65535(自动化地址已减一)"},
      {"duplicate device id", R"([{"id":"m","device":{"settings":{"devPath":"/dev/ttyS0","address":1},"tags":[)" +
                                   std::string(kGood) + R"(]},"devices":[{"id":"d1"}]},
                                  {"id":"n","device":{"settings":{"devPath":"/dev/ttyS1","address":1},"tags":[)" +
                                   kGood + R"(]},"devices":[{"id":"d1"}]}])",
       "型号 [n] 资产 [d1]: 资产id重复,替换型号 [m] 中先出现的同名资产"},
      {"one slave address twice on a line", Doc(kGood, R"({"id":"d1"},{"id":"d2"})"),
       "型号 [m] 资产 [d2]: 与资产 [d1] 在线路 [/dev/ttyS0] 上使用同一从站地址1"},
      {"address beyond 8 bits", Doc(kGood, R"({"id":"d1"},{"id":"d2","device":{"settings":{"address":300}}})"),
       "型号 [m] 资产 [d2]: 从站地址300超出0-255,只发送低8位(44)"},
      {"device without tags", Doc(""), "型号 [m] 资产 [d1]: 没有点位,不会被采集"},
      {"broadcast address", Doc(kGood, R"({"id":"d1"})", R"("devPath":"/dev/ttyS0")"),
       "型号 [m] 资产 [d1]: 从站地址0不在1-247之间(0是广播地址,从站不应答)"},
      {"negative interval", Doc(kGood, R"({"id":"d1","device":{"settings":{"interval":-5}}})"),
       "型号 [m] 资产 [d1]: 采集周期(interval) -5 无效,定时无法启动"},
      {"baud rate the port refuses",
       Doc(kGood, R"({"id":"d1"})", R"("devPath":"/dev/ttyS0","address":1,"options":{"baudRate":9601})"),
       "线路 [/dev/ttyS0]: 串口设置无效,线路无法打开: serial: unsupported baud rate 9601"},
      {"parity word unknown",
       Doc(kGood, R"({"id":"d1"})", R"("devPath":"/dev/ttyS0","address":1,"options":{"parity":"EVEN"})"),
       "线路 [/dev/ttyS0]: 串口设置无效,线路无法打开: serial: unsupported parity EVEN"},
      {"malformed TCP line", Doc(kGood, R"({"id":"d1"})", R"("devPath":"tcp://10.0.0.5","address":1)"),
       "线路 [tcp://10.0.0.5]: 线路地址无效,线路无法打开: tcp: address 'tcp://10.0.0.5' has no port"},
      {"no line at all", Doc(kGood, R"({"id":"d1"})", R"("address":1)"), "线路 []: 没有配置串口(devPath)"},
      {"a later device's line settings ignored",
       Doc(kGood, R"({"id":"d1"},{"id":"d2","device":{"settings":{"address":2,"options":{"baudRate":9600}}}})"),
       "型号 [m] 资产 [d2]: 线路 [/dev/ttyS0] 的设置与首个资产 [d1] 不同,以首个资产的为准"},
  };
  // Only a prefix is matched (rfind at 0), so text after the expected message may vary.
  for (const Case& c : cases) {
    const auto problems = Problems(c.doc);
    ASSERT_EQ(problems.size(), 1u) << c.name << "\n" << testing::PrintToString(problems);
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << c.name << "\n  got:  " << problems[0] << "\n  want: " << c.problem;
  }
}

// What the driver accepts on purpose is no problem: bits of a status word read whole too, a
// string spanning registers, one-based offsets lowered to 0, unit id 0 on Modbus TCP, two lines.
TEST(ConfigCheck, CleanDocumentPlansItsReads) {
  // Offsets are one-based under autoAddr and lowered by one. Device gw on the TCP line has no
  // address, so it uses unit id 0, which is accepted there, unlike the broadcast case on a serial
  // line.
  const std::string doc = R"([{"id":"m","device":{"settings":{"devPath":"/dev/ttyS0","autoAddr":true,
      "options":{"baudRate":9600,"parity":"none"}},
    "tags":[{"id":"status","offset":1,"area":3,"dataType":"UInt16BE"},
            {"id":"run","offset":1,"area":3,"dataType":"Boolean","index":0},
            {"id":"fault","offset":1,"area":3,"dataType":"Boolean","index":15},
            {"id":"name","offset":2,"area":3,"dataType":"String","length":8},
            {"id":"p","offset":11,"area":3,"dataType":"FloatBE-"},
            {"id":"e","offset":1,"area":4,"dataType":"DoubleLE"},
            {"id":"alarm","offset":1,"area":1,"dataType":"Boolean"}]},
    "devices":[{"id":"a","device":{"settings":{"address":1}}},{"id":"b","device":{"settings":{"address":2}}}]},
   {"id":"t","device":{"settings":{"devPath":"tcp://127.0.0.1:502"},
    "tags":[{"id":"x","offset":0,"area":3,"dataType":"Int32LE"}]},"devices":[{"id":"gw"}]}])";
  auto models = models::DecodeModels(doc);
  ASSERT_TRUE(models.ok()) << models.error();
  const auto check = services::ConfigCheck::Run(*models, {}, true);
  EXPECT_TRUE(check.Problems().empty()) << services::describeProblem(check.Problems().front());
  // Three plans, one per device (a, b and gw), with a first.
  const auto plan = check.Plan();
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].Id, "a");
  EXPECT_EQ(plan[0].Line, "/dev/ttyS0");
  // One read per area and type, at the offsets lowered by one.
  std::vector<std::string> reads;
  for (const auto& r : plan[0].Reads) {
    std::string ids;
    for (const auto& id : r.Tags) ids += id + " ";
    reads.push_back(std::to_string(r.Area) + ":" + std::to_string(r.Start) + "+" + std::to_string(r.Quantity) + " " + ids);
  }
  // Sorted, so the order of Reads is not checked.
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<std::string>{"1:0+1 alarm ", "3:0+1 run fault ", "3:0+1 status ", "3:1+8 name ",
                                             "3:10+2 p ", "4:0+4 e "}));
  // One line for /dev/ttyS0 and one for the TCP address.
  EXPECT_EQ(check.Ports().size(), 2u);
}

// A tag fault of a model shows once for all its devices, with how many more share it.
TEST(ConfigCheck, OneModelsFaultListedOnce) {
  // Area 0 names no function, and all three devices share the model's tag.
  const auto problems = Problems(Doc(R"({"id":"x","offset":0,"area":0,"dataType":"UInt16BE"})",
                                     R"({"id":"d1","device":{"settings":{"address":1}}},
                                        {"id":"d2","device":{"settings":{"address":2}}},
                                        {"id":"d3","device":{"settings":{"address":3}}})"));
  ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
  // The problem is reported on the first device, d1, with a count of the 2 others.
  EXPECT_EQ(problems[0].rfind("型号 [m] 资产 [d1](同型号另有2台) 点 [x]: 区域0", 0), 0u) << problems[0];
}

}  // namespace
