// The whole driver process publishing over AMQP to a real rabbitmq-server that raises a memory
// alarm (it then stops reading from publishing connections but keeps them open): polling goes on,
// the points are kept in the spool, and SIGTERM still ends the process with status 0 within 15 s.

#include "conn/rabbit/amqp.h"

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/rtu_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// The read requests the driver's frame trace shows in its log.
std::size_t PollsIn(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find("modbus: sending"); at != std::string::npos; at = log.find("modbus: sending", at + 1)) ++n;
  return n;
}

TEST(RabbitAlarmE2E, PointsAreKeptAndSigtermEndsTheDriverInTime) {
  testsupport::RabbitMq& rabbit = testsupport::RabbitMq::Shared();
  ASSERT_TRUE(rabbit.ready()) << rabbit.log();
  testsupport::Mosquitto mosquitto;  // the platform log channel
  testsupport::RtuSim line(R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[500]}]}]})");
  ASSERT_TRUE(line.ok());

  std::atomic<int> points{0};  // before the consumer, whose thread counts here
  auto consumer = rabbit::NewAmqp(rabbit.host(), rabbit.port(), "guest", "guest", "/");
  ASSERT_TRUE(consumer.ok()) << consumer.error();
  ASSERT_TRUE((*consumer)->Message("data", "data.plant7.#", "", [&](const std::string&, const std::string&) {
    ++points;
  }).ok());

  testsupport::TempDir work;
  const std::string configFile = work.file("driver-config.json");
  WriteFile(configFile, R"([{"id":"meter","device":{"settings":{"devPath":")" + line.path() +
                            R"(","interval":1},"tags":[{"id":"level","name":"Level","offset":0,"area":3,"dataType":"UInt16BE"}]},
     "devices":[{"id":"dev1","device":{"settings":{"address":1}}}]}])");
  const int stubPort = testsupport::free_port();
  testsupport::Process::Options stubOptions;
  stubOptions.output_file = work.file("stub.log");
  testsupport::Process stub({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config", configFile},
                            stubOptions);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; }, 10s));

  std::filesystem::create_directories(work.file("etc"));
  WriteFile(work.file("etc/config.yaml"),
            "host: 127.0.0.1\nport: " + std::to_string(stubPort) +
                "\ncredentials:\n  ak: guest\n  sk: guest\n"
                "driver:\n  id: drv1\n  name: modbus\n  sendMethod: rabbit\n"
                "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(mosquitto.port()) + "\n  username: \"\"\n"
                "rabbit:\n  host: 127.0.0.1\n  port: " + std::to_string(rabbit.port()) + "\n");
  testsupport::Process::Options driverOptions;
  driverOptions.working_dir = work.path();
  driverOptions.output_file = work.file("driver.log");
  testsupport::Process driver({MRD_DRIVER, "--project", "plant7"}, driverOptions);
  auto driverLog = [&] { return testsupport::read_file(work.file("driver.log")); };
  ASSERT_TRUE(testsupport::wait_until([&] { return points >= 2; }, 40s)) << driverLog();

  struct Lift {
    testsupport::RabbitMq& broker;
    ~Lift() { broker.ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } lift{rabbit};
  ASSERT_EQ(rabbit.ctl({"set_vm_memory_high_watermark", "0"}), 0);
  // Sends stall and fail at their deadline; the points go to the spool while the line polls on.
  ASSERT_TRUE(testsupport::wait_until([&] {
    return testsupport::read_file(work.file("driver.log")).find("数据发送失败,暂存缓存待重发") != std::string::npos;
  }, 30s)) << driverLog();
  const std::size_t polled = PollsIn(driverLog());
  EXPECT_TRUE(testsupport::wait_until([&] { return PollsIn(driverLog()) >= polled + 2; }, 10s)) << driverLog();
  EXPECT_EQ(driverLog().find("上一次读取尚未结束"), std::string::npos);
  driver.signal(SIGTERM);
  EXPECT_EQ(driver.wait(15s), 0) << driverLog();
  // What the driver kept is on disk for the next start.
  EXPECT_TRUE(std::filesystem::exists(work.file("data/spool/spool.db")));
}

}  // namespace
