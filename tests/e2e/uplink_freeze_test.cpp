// The running driver against a broker that freezes and dies, as the field brings it: mosquitto
// stopped with SIGSTOP (its kernel still takes every byte, nothing answers), killed while frozen
// (whatever sat in its buffers is gone), started again. Two devices polled every second; every
// second of their data arrives in the end, and neither device skipped a poll because of the broker.

#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rtu_sim.h"
#include "support/tcp_gate.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using testsupport::MqttSubscriber;
using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

const char* kLine = R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[11,12]}]},
                                  {"id":2,"holding":[{"offset":0,"values":[21,22]}]}]})";

std::string DriverConfig(const std::string& line) {
  return R"([{"id":"m","device":{"settings":{"devPath":")" + line + R"(","interval":1}},
   "devices":[
     {"id":"a","device":{"settings":{"address":1},"tags":[{"id":"v","name":"V","offset":0,"area":3,"dataType":"UInt16BE"}]}},
     {"id":"b","device":{"settings":{"address":2},"tags":[{"id":"v","name":"V","offset":0,"area":3,"dataType":"UInt16BE"}]}}]}])";
}

// Point times (ms) per device, from every subscriber's messages.
std::map<std::string, std::set<std::int64_t>> Times(std::initializer_list<MqttSubscriber*> subs) {
  std::map<std::string, std::set<std::int64_t>> out;
  for (MqttSubscriber* sub : subs) {
    for (const auto& m : sub->messages()) {
      if (m.topic.rfind("data/", 0) != 0) continue;
      boost::system::error_code ec;
      const auto v = boost::json::parse(m.payload, ec);
      if (ec || !v.is_object() || !v.as_object().contains("time")) continue;
      out[m.topic.substr(m.topic.rfind('/') + 1)].insert(v.as_object().at("time").to_number<std::int64_t>());
    }
  }
  return out;
}

// The longest gap between consecutive points of `times` inside [from, to], counting the ends.
std::int64_t LongestGap(const std::set<std::int64_t>& times, std::int64_t from, std::int64_t to) {
  std::int64_t last = from, longest = 0;
  for (auto it = times.lower_bound(from); it != times.end() && *it <= to; ++it) {
    longest = std::max(longest, *it - last);
    last = *it;
  }
  return std::max(longest, to - last);
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class UplinkFreeze : public testing::TestWithParam<int> {};

TEST_P(UplinkFreeze, AFrozenThenKilledBrokerCostsNoSecondOfData) {
  const int qos = GetParam();
  testsupport::Mosquitto broker;
  MqttSubscriber before(broker, "data/#");
  ASSERT_TRUE(before.ready());
  // The driver reaches the broker through a gate, kept shut while the broker restarts until the
  // second subscriber is in place: nothing replayed goes to a broker nobody listens to.
  testsupport::TcpGate gate(broker.port());
  testsupport::RtuSim line(kLine);
  ASSERT_TRUE(line.ok());

  testsupport::TempDir work;
  WriteFile(work.file("config.json"), DriverConfig(line.path()));
  const int stubPort = testsupport::free_port();
  testsupport::Process stub({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config", work.file("config.json")},
                            {.output_file = work.file("stub.log")});
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; }, 10s));
  std::filesystem::create_directories(work.file("etc"));
  // The liveness settings at their defaults: the broker is declared lost within the freeze.
  WriteFile(work.file("etc/config.yaml"),
            "host: 127.0.0.1\nport: " + std::to_string(stubPort) +
                "\ncredentials:\n  ak: ak\n  sk: sk\ndriver:\n  id: drv\n  name: modbus\n  frameTrace: false\n"
                "log:\n  level: info\nmqtt:\n  host: 127.0.0.1\n  port: " +
                std::to_string(gate.port()) + "\n  qos: " + std::to_string(qos) + "\nbuffer:\n  dir: " +
                work.file("spool") + "\n");
  // UPLINK_DRIVER runs another build of the driver against the same expectations.
  const char* other = std::getenv("UPLINK_DRIVER");
  testsupport::Process driver({other != nullptr ? other : MRD_DRIVER, "--project", "p"},
                              {.working_dir = work.path(), .output_file = work.file("driver.log")});
  ASSERT_TRUE(testsupport::wait_until([&] { return Times({&before})["b"].size() >= 3; }, 40s))
      << testsupport::read_file(work.file("driver.log"));

  // Frozen for 15 s, then killed; back 2 s later.
  const std::int64_t frozeAt = WallMs();
  broker.signal(SIGSTOP);
  std::this_thread::sleep_for(15s);  // the outage's length, not a wait for a condition
  gate.Close();
  broker.signal(SIGKILL);
  broker.signal(SIGCONT);
  broker.stop();
  std::this_thread::sleep_for(2s);  // down, refusing connections
  ASSERT_TRUE(broker.start()) << broker.log();
  MqttSubscriber after(broker, "data/#");
  ASSERT_TRUE(after.ready());
  gate.Open();
  const std::int64_t backAt = WallMs();

  // Every second from 2 s before the freeze to 3 s after the restart, for both devices.
  const std::int64_t from = frozeAt - 2000, to = backAt + 3000;
  const bool complete = testsupport::wait_until(
      [&] {
        auto got = Times({&before, &after});
        return WallMs() > to + 1500 && LongestGap(got["a"], from, to) < 1900 && LongestGap(got["b"], from, to) < 1900;
      },
      60s);
  auto got = Times({&before, &after});
  const std::string log = testsupport::read_file(work.file("driver.log"));
  EXPECT_TRUE(complete) << "longest gaps: a " << LongestGap(got["a"], from, to) << " ms, b "
                        << LongestGap(got["b"], from, to) << " ms\n" << log;
  // The poll rate held: no run was skipped while the uplink waited.
  EXPECT_EQ(log.find("跳过本次读取"), std::string::npos) << log;
  driver.signal(SIGTERM);
  EXPECT_EQ(driver.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Qos, UplinkFreeze, testing::Values(0, 1), [](const auto& info) {
  return "Qos" + std::to_string(info.param);
});

}  // namespace
