// Write commands through Run: parameters, addressing, grouping, the single flag, failures, bit
// writes.

#include "services/modbus/driver_fixture.h"
#include "support/rtu_sim.h"

namespace modbustest {
namespace {

// dev1 on the slave's line, with `model` settings merged in; dev2 on a line that does not exist.
std::string Config(const std::string& line, const std::string& modelSettings, int address) {
  return R"([{"id":"plc","device":{"settings":{)" + modelSettings + R"(}},
             "devices":[{"id":"dev1","device":{"settings":{"devPath":")" + line + R"(","address":)" +
         std::to_string(address) + R"(}}},
                        {"id":"dev2","device":{"settings":{"devPath":"/nonexistent/tty"}}}]}])";
}

class CommandTest : public DriverTest {
 protected:
  void StartWith(int slaveId, const std::string& modelSettings, int address) {
    Serve(slaveId);
    ASSERT_TRUE(driver_->Start(app_, Config(Line(), modelSettings, address)).ok()) << app_.Log();
  }
  // Runs a command on dev1 and returns the error text ("" on success) and the requests it made.
  std::pair<std::string, std::uint64_t> RunOnDev1(const std::string& body) {
    const auto before = slave_->requests();
    auto result = driver_->Run(app_, "dev1", body);
    return {result.ok() ? std::string() : result.error(), slave_->requests() - before};
  }
};

TEST_F(CommandTest, ParamsFillValuesAndAutoAddrLowersOffsetsOfOneGroupedRequest) {
  // Address 300 goes out as slave 44; under autoAddr offsets 11 and 12 are registers 10 and 11.
  StartWith(44, R"("autoAddr":true)", 300);
  auto [error, requests] = RunOnDev1(R"({"id":"c1","params":{"sp":42},"ops":[
      {"offset":11,"area":"register","dataType":"UInt16BE","param":"sp","Value":7},
      {"offset":12,"area":"register","dataType":"UInt16BE","param":"other","Value":8}]})");
  ASSERT_EQ(error, "");
  EXPECT_EQ(requests, 1u) << "contiguous registers of one type go in one request";
  EXPECT_EQ(slave_->get_register(3, 10), 42);
  EXPECT_EQ(slave_->get_register(3, 11), 8);
  EXPECT_EQ(app_.RecordsWith("info", "指令自动化处理开始:").size(), 1u);
  auto done = app_.RecordsWith("info", "register写入指令成功:");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].text, "register写入指令成功:[0 2]");  // the echoed quantity
}

TEST_F(CommandTest, SingleFlagOfTheFirstOperationAppliesToEveryGroup) {
  StartWith(1, "", 1);
  auto [error, requests] = RunOnDev1(R"({"ops":[
      {"offset":0,"area":"register","dataType":"Int32BE","single":true,"Value":70000},
      {"offset":10,"area":"register","dataType":"UInt16BE","single":false,"Value":5}]})");
  ASSERT_EQ(error, "");
  EXPECT_EQ(requests, 3u) << "three registers written one by one";
  EXPECT_EQ(slave_->get_register(3, 0), 0x0001);
  EXPECT_EQ(slave_->get_register(3, 1), 0x1170);
  EXPECT_EQ(slave_->get_register(3, 10), 5);
}

TEST_F(CommandTest, FailingSecondGroupEndsTheCommandAfterTheFirst) {
  StartWith(1, "", 1);
  // One bucket, three groups in ascending order; the slave has 1000 registers.
  auto [error, requests] = RunOnDev1(R"({"ops":[
      {"offset":0,"area":"register","dataType":"UInt16BE","Value":1},
      {"offset":1500,"area":"register","dataType":"UInt16BE","Value":2},
      {"offset":1600,"area":"register","dataType":"UInt16BE","Value":3}]})");
  EXPECT_EQ(error.rfind("设备数据写入失败,", 0), 0u) << error;
  EXPECT_EQ(requests, 2u) << "the third group was sent";
  EXPECT_EQ(slave_->get_register(3, 0), 1);
  auto failed = app_.RecordsWith("error", "指令执行失败:设备数据写入失败,");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].uid, "dev1");
}

TEST_F(CommandTest, IndexSetsOrClearsOneRegisterBitAndIsRefusedOnCoils) {
  StartWith(1, "", 1);
  slave_->set_register(3, 5, 0x0001);
  auto set = RunOnDev1(R"({"ops":[{"offset":5,"area":"register","dataType":"Boolean","index":3,"Value":1}]})");
  ASSERT_EQ(set.first, "");
  EXPECT_EQ(set.second, 2u) << "read, then write back";
  EXPECT_EQ(slave_->get_register(3, 5), 0x0009);
  auto clear = RunOnDev1(R"({"ops":[{"offset":5,"area":"register","dataType":"Boolean","index":0,"Value":0}]})");
  ASSERT_EQ(clear.first, "");
  EXPECT_EQ(slave_->get_register(3, 5), 0x0008);

  // A coil has no bits: refused before anything of the command is written.
  auto coil = RunOnDev1(R"({"ops":[{"offset":0,"area":"register","dataType":"UInt16BE","Value":9},
                                   {"offset":3,"area":"coil","dataType":"Boolean","index":1,"Value":1}]})");
  EXPECT_NE(coil.first.find("index"), std::string::npos) << coil.first;
  EXPECT_EQ(coil.second, 0u);
  EXPECT_EQ(slave_->get_register(3, 0), 0);
  auto range = RunOnDev1(R"({"ops":[{"offset":5,"area":"register","dataType":"Boolean","index":16,"Value":1}]})");
  EXPECT_NE(range.first, "");
  EXPECT_EQ(range.second, 0u);
}

TEST_F(CommandTest, RefusalsBeforeAnyRequest) {
  StartWith(1, "", 1);
  struct Case {
    const char* name;
    const char* device;
    const char* body;
    std::string error;  // prefix of the returned error
    bool platformLog;   // "指令执行失败:" sent
  };
  const Case cases[] = {
      {"body not JSON", "dev1", "{not json", "", false},
      {"unknown device", "dev9", R"({"ops":[]})", "未找到相关资产配置", false},
      {"empty ops, line missing", "dev2", R"({"ops":[]})", "未找到 [/nonexistent/tty] 连接", true},
      {"empty ops", "dev1", R"({"id":"c7","ops":[]})", "modbus：写入命令数组为空, {", true},
      // Area names are exact: the register write before "Coil" must not go out either.
      {"area in other case", "dev1",
       R"({"ops":[{"offset":0,"area":"register","dataType":"UInt16BE","Value":"1"},
                  {"offset":3,"area":"Coil","dataType":"Boolean","Value":"true"}]})",
       "未找到相关函数", true},
      {"unknown area", "dev1", R"({"ops":[{"offset":0,"area":"registers","dataType":"UInt16BE","Value":"1"}]})",
       "未找到相关函数", true},
      {"unencodable value", "dev1", R"({"ops":[{"offset":0,"area":"register","dataType":"UInt16BE","Value":"x"}]})", "",
       true},
  };
  for (const Case& c : cases) {
    const auto records = app_.Records().size();
    const auto requests = slave_->requests();
    auto result = driver_->Run(app_, c.device, c.body);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.name << ": " << result.error();
    EXPECT_EQ(slave_->requests(), requests) << c.name;
    std::size_t failed = 0;
    const auto after = app_.Records();
    for (std::size_t i = records; i < after.size(); ++i) {
      failed += after[i].level == "error" && after[i].text == "指令执行失败:" + result.error() ? 1 : 0;
    }
    EXPECT_EQ(failed, c.platformLog ? 1u : 0u) << c.name;
    if (!c.platformLog) {
      EXPECT_EQ(app_.Records().size(), records) << c.name;
    }
  }
}

// With write verification on, a device that acknowledges a write but keeps something else fails
// the command, naming each differing address with what was written and what was read back: a
// set-point clamped to its limit, a register or coil that ignores writes, one bit of a register.
TEST(WriteVerify, ReadsBackAndNamesEveryDifference) {
  testsupport::RtuSim sim(R"({"slaves":[{"id":1,"writes":{"mode":"clamp","min":0,"max":1000}},
                                        {"id":2,"holding":[{"offset":5,"values":[1]}],"writes":{"mode":"ignore"}},
                                        {"id":3}]})");
  ASSERT_TRUE(sim.ok());
  crontest::FakeClock clock{kT0};
  FakeApp app;  // outlives the driver
  bool verify = true;
  services::ModbusDriver::Options options;
  options.scheduler.clock = &clock;
  options.lineDefaults = [] { return services::LineDefaults{1, 30, 1, 1, false}; };
  options.writeVerify = [&] { return verify; };
  auto driver = services::NewModbusDriver(std::move(options));
  std::string doc = R"([{"id":"m","device":{"settings":{"devPath":")" + sim.path() + R"("}},"devices":[)";
  for (int id = 1; id <= 3; ++id) {
    doc += (id > 1 ? "," : "") + std::string(R"({"id":"d)") + std::to_string(id) + R"(","device":{"settings":{"address":)" +
           std::to_string(id) + "}}}";
  }
  ASSERT_TRUE(driver->Start(app, doc + "]}]").ok()) << app.Log();

  struct Case {
    const char* device;
    const char* body;
    std::string error;  // "" when the command succeeds
  };
  const Case cases[] = {
      {"d1", R"({"ops":[{"offset":0,"area":"register","dataType":"UInt16BE","Value":500}]})", ""},
      {"d1", R"({"ops":[{"offset":0,"area":"register","dataType":"UInt16BE","Value":1500},
                        {"offset":1,"area":"register","dataType":"UInt16BE","Value":7}]})",
       "写入校验失败,偏移0写入1500读回1000"},
      {"d1", R"({"ops":[{"offset":2,"area":"register","dataType":"UInt16BE","single":true,"Value":2000},
                        {"offset":3,"area":"register","dataType":"UInt16BE","Value":3000}]})",
       "写入校验失败,偏移2写入2000读回1000;偏移3写入3000读回1000"},
      {"d2", R"({"ops":[{"offset":3,"area":"coil","dataType":"Boolean","Value":1}]})", "写入校验失败,偏移3写入1读回0"},
      {"d2", R"({"ops":[{"offset":5,"area":"register","dataType":"Boolean","index":3,"Value":1}]})",
       "写入校验失败,偏移5位3写入1读回0"},
      {"d3", R"({"ops":[{"offset":8,"area":"register","dataType":"FloatBE","Value":12.5},
                        {"offset":4,"area":"coil","dataType":"Boolean","Value":1},
                        {"offset":9,"area":"register","dataType":"Boolean","index":15,"Value":1}]})", ""},
  };
  for (const Case& c : cases) {
    auto result = driver->Run(app, c.device, c.body);
    EXPECT_EQ(result.ok() ? std::string() : result.error(), c.error) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(app.RecordsWith("error", "指令执行失败:" + c.error).size(), 1u) << "the device's log topic";
    }
  }
  EXPECT_EQ(app.RecordsWith("info", "写入校验通过").size(), 2u);

  // Off (the default), the same clamped write is reported as done: nothing is read back.
  verify = false;
  EXPECT_TRUE(driver->Run(app, "d1", R"({"ops":[{"offset":0,"area":"register","dataType":"UInt16BE","Value":1500}]})").ok());
  EXPECT_EQ(app.RecordsWith("info", "写入校验通过").size(), 2u);
}

}  // namespace
}  // namespace modbustest
