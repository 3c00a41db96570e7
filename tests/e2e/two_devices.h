#pragma once
// Two devices on one Modbus line, polled every second, behind a broker, and the points a driver
// measured as its debug log shows them: the fixture of the e2e tests that follow points through
// the spool. The including test defines MRD_PLATFORM_STUB.

#include "e2e/platform.h"
#include "spool/points.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace e2e {

using Point = std::pair<std::string, std::int64_t>;  // device, time

// rtu-sim's slaves: 1 holds 11, 2 holds 22 in register 0.
inline constexpr const char* kTwoSlaves = R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[11]}]},
                                  {"id":2,"holding":[{"offset":0,"values":[22]}]}]})";

// The driver configuration polling them on `line` every second as dev1 and dev2.
inline std::string TwoDeviceConfig(const std::string& line) {
  return R"([{"id":"m","device":{"settings":{"devPath":")" + line + R"(","interval":1},
     "tags":[{"id":"v","name":"V","offset":0,"area":3,"dataType":"UInt16BE"}]},
   "devices":[{"id":"dev1","device":{"settings":{"address":1}}},
              {"id":"dev2","device":{"settings":{"address":2}}}]}])";
}

// The points a driver measured, with their payloads, from its debug log ("保存数据,<payload>" before
// each publish).
inline std::map<Point, std::string> MeasuredPoints(const std::string& log) {
  std::map<Point, std::string> out;
  std::istringstream lines(log);
  std::string line;
  const std::string mark = "保存数据,";
  while (std::getline(lines, line)) {
    if (const auto at = line.find(mark); at != std::string::npos) {
      std::string payload = line.substr(at + mark.size());
      if (auto p = spooltest::ReadPoint(payload)) out.emplace(*p, std::move(payload));
    }
  }
  return out;
}

// mosquitto with a subscriber on data/#, rtu-sim's two slaves over Modbus TCP, and platform-stub
// serving TwoDeviceConfig, with the driver's settings in `work` (log at debug, QoS 1). Check ok().
struct TwoDevices {
  testsupport::Mosquitto broker;
  std::unique_ptr<testsupport::MqttSubscriber> subscriber =
      std::make_unique<testsupport::MqttSubscriber>(broker, "data/#");
  testsupport::RtuSim line{testsupport::RtuSim::Tcp{"mbap"}, kTwoSlaves};
  testsupport::TempDir work;
  int stubPort = 0;
  testsupport::Process stub = StartPlatform(work, TwoDeviceConfig(line.path()), stubPort);

  TwoDevices() { WriteDriverSettings(work, stubPort, broker.port(), "debug", "  qos: 1\n"); }
  bool ok() { return subscriber->ready() && line.ok() && stub.running(); }
};

}  // namespace e2e
