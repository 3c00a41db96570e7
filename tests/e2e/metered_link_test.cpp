// The whole driver process behind a narrow, long broker link (8,000 bytes a second each way, 100 ms
// each way: 64 kbit/s), with 50 meters x 20 registers polled every second under report by
// exception and platform records at info: every meter publishes every second (half the link), and
// two plant events move ten registers of every meter at once. Every point handed to the uplink
// arrives, once, every event's level reaches every meter, and the one broker connection carries it
// all.

#include "api/http_exchange.h"
#include "bench/support/driver_process.h"
#include "bench/support/meter_fleet.h"
#include "support/link_proxy.h"
#include "support/mosquitto.h"
#include "support/moving_plant.h"
#include "support/mqtt_subscriber.h"
#include "support/rtu_sim.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kLines = 2, kPerLine = 25, kTags = 20, kFast = 1, kMoving = 10;

TEST(MeteredLink, FiftyMetersAtChangeLoseNoPointAt64Kbit) {
  std::vector<std::unique_ptr<testsupport::RtuSim>> sims;
  std::vector<std::string> lines;
  for (int l = 0; l < kLines; ++l) {
    sims.push_back(std::make_unique<testsupport::RtuSim>(testsupport::MovingPlant(kPerLine, 7 + l, kTags, kFast, kMoving, 0, false)));
    ASSERT_TRUE(sims.back()->ok());
    lines.push_back(sims.back()->path());
  }
  testsupport::Mosquitto broker;
  testsupport::MqttSubscriber sub(broker, "data/#");
  ASSERT_TRUE(sub.ready());
  testsupport::LinkProxy link(broker.port(), {100ms, 8000});
  benchutil::DriverProcess driver(MRD_DRIVER, MRD_PLATFORM_STUB, benchutil::MeterFleetConfig(lines, kPerLine, 1, kTags),
                                  "driver:\n  id: metered\n  name: modbus\n  report: change\n  deadband: \"1%\"\n"
                                  "log:\n  level: info\n  platformLevel: info\nmqtt:\n  host: 127.0.0.1\n  port: " +
                                      std::to_string(link.port()) + "\n",
                                  true);
  ASSERT_TRUE(driver.ok()) << driver.error();

  // What arrived: each (device, time) once, and the levels each meter got.
  std::set<std::pair<std::string, std::int64_t>> seen;
  std::size_t twice = 0;
  std::map<std::string, std::set<std::int64_t>> levels;
  const auto take = [&] {
    for (const auto& m : sub.next()) {
      const auto point = boost::json::parse(m.payload).as_object();
      const std::string device(point.at("id").as_string());
      if (!seen.emplace(device, point.at("time").as_int64()).second) ++twice;
      const auto& fields = point.at("fields").as_object();
      if (const auto* level = fields.if_contains("t" + std::to_string(kMoving))) levels[device].insert(level->as_int64());
    }
  };
  const auto everyMeterHas = [&](int event) {
    take();
    if (levels.size() < static_cast<std::size_t>(kLines * kPerLine)) return false;
    for (const auto& [device, got] : levels) {
      if (!got.count(testsupport::PlantLevel(event))) return false;
    }
    return true;
  };
  // Points handed to the uplink so far (-1 when the status page did not answer).
  const auto handed = [&]() -> double {
    api::HttpRequest r{"GET", "http://127.0.0.1:" + std::to_string(driver.diagnosticsPort()) + "/status.json", {},
                       std::nullopt, 5000ms};
    auto reply = api::Exchange(r, r.url);
    if (!reply || reply->status != 200) return -1;
    return boost::json::parse(reply->body).at("driver").at("pointsPublished").to_number<double>();
  };

  ASSERT_TRUE(testsupport::wait_until([&] { return everyMeterHas(0); }, 60s)) << driver.log();
  // Ten seconds of the steady flow, then each event once every meter has the one before.
  ASSERT_TRUE(testsupport::wait_until([&] { return handed() >= 500; }, 30s));
  for (int event = 1; event <= 3; ++event) {
    const bool last = event == 3;  // the plant stops moving
    for (int l = 0; l < kLines; ++l) {
      sims[l]->Reconfigure(testsupport::MovingPlant(kPerLine, 7 + l + event, kTags, kFast, kMoving, event, last));
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return everyMeterHas(event); }, 20s)) << "event " << event;
  }

  // Once nothing more is handed over, everything handed over has arrived.
  double finally = -1;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        finally = handed();
        take();
        return finally == static_cast<double>(seen.size());
      },
      30s))
      << "handed over " << finally << ", arrived " << seen.size();
  EXPECT_GT(seen.size(), 600u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(link.Connections(), 1u);
}

}  // namespace
