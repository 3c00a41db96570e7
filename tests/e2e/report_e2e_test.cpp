// Report by exception in the whole driver process: rtu-sim serving one meter over Modbus TCP, a
// real mosquitto, platform-stub, and the driver with driver.report "change". A value moved beyond
// its deadband is published on the next poll, alone; one inside it is not; the heartbeat brings
// every value at its interval, stamped with the time of the poll that read it; the status page
// shows what was read.

#include "api/http_exchange.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The meter's registers: level (holding 0, raw), temp (holding 10, float).
std::string Meter(int level, double temp) {
  return R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[)" + std::to_string(level) +
         R"(]},{"offset":10,"type":"float32","value":)" + std::to_string(temp) + "}]}]}";
}

// level uses the default deadband (5); temp, to one decimal, its own 1 %.
std::string DriverConfig(const std::string& line) {
  return R"([{"id":"meter","device":{"settings":{"devPath":")" + line + R"(","interval":1},
     "tags":[{"id":"level","name":"Level","offset":0,"area":3,"dataType":"UInt16BE"},
             {"id":"temp","name":"Temp","offset":10,"area":3,"dataType":"FloatBE","fixed":1,"deadband":"1%"}]},
   "devices":[{"id":"dev1","device":{"settings":{"address":1}}}]}])";
}

// A published point as it arrived.
struct Arrival {
  std::int64_t arrivedMs = 0;
  std::int64_t time = 0;          // the payload's "time"
  boost::json::object fields;
  bool full() const { return fields.size() == 2; }
};

// Takes the points that reached the broker, stamped when first seen (look often: the stamps bound
// how late a point came).
class Points {
 public:
  explicit Points(testsupport::MqttSubscriber& sub) : sub_(sub) {}
  const std::vector<Arrival>& update() {
    const auto messages = sub_.messages();
    const std::int64_t now = NowMs();
    for (std::size_t i = seen_; i < messages.size(); ++i) {
      if (messages[i].topic != "data/plant7/dev1") continue;
      boost::system::error_code ec;
      const auto v = boost::json::parse(messages[i].payload, ec);
      if (ec || !v.is_object()) continue;
      points_.push_back({now, v.at("time").to_number<std::int64_t>(), v.at("fields").as_object()});
    }
    seen_ = messages.size();
    return points_;
  }
  // The first point from index `from` on that satisfies `pred`; waits up to `timeout`.
  template <class Pred>
  std::optional<Arrival> next(std::size_t from, Pred pred, std::chrono::milliseconds timeout) {
    std::optional<Arrival> found;
    testsupport::wait_until([&] {
      const auto& all = update();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (pred(all[i])) {
          found = all[i];
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

 private:
  testsupport::MqttSubscriber& sub_;
  std::size_t seen_ = 0;
  std::vector<Arrival> points_;
};

boost::json::object Status(int port) {
  api::HttpRequest r{"GET", "http://127.0.0.1:" + std::to_string(port) + "/status.json", {}, std::nullopt, 5000ms};
  auto reply = api::Exchange(r, r.url);
  if (!reply || reply->status != 200) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(reply->body, ec);
  if (ec || !v.is_object()) return {};
  const auto* devices = v.as_object().if_contains("devices");
  if (devices == nullptr || devices->as_array().empty()) return {};
  return devices->as_array()[0].as_object();
}

TEST(ReportE2E, ChangesBeyondTheDeadbandAndHeartbeatsWithTheirReadingTimes) {
  testsupport::Mosquitto broker;
  testsupport::MqttSubscriber data(broker, "data/#");
  ASSERT_TRUE(data.ready());
  testsupport::RtuSim meter(testsupport::RtuSim::Tcp{"mbap"}, Meter(500, 20.0));
  ASSERT_TRUE(meter.ok());

  testsupport::TempDir work;
  testsupport::write_file(work.file("driver-config.json"), DriverConfig(meter.path()));
  const int stubPort = testsupport::free_port();
  testsupport::Process::Options stubOut;
  stubOut.output_file = work.file("stub.log");
  testsupport::Process stub(
      {MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config", work.file("driver-config.json")}, stubOut);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; }, 10s));

  const int diagnosticsPort = testsupport::free_port();
  std::filesystem::create_directories(work.file("etc"));
  testsupport::write_file(work.file("etc/config.yaml"),
            "host: 127.0.0.1\nport: " + std::to_string(stubPort) +
                "\ncredentials:\n  ak: ak1\n  sk: sk1\n"
                "driver:\n  id: drv1\n  name: modbus\n  frameTrace: false\n"
                "  report: change\n  deadband: 5\n  heartbeat: 5\n"
                "log:\n  level: info\n"
                "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(broker.port()) + "\n  username: \"\"\n"
                "pprof: true\ndiagnostics:\n  port: " + std::to_string(diagnosticsPort) + "\n");
  testsupport::Process::Options driverOut;
  driverOut.working_dir = work.path();
  driverOut.output_file = work.file("driver.log");
  testsupport::Process driver({MRD_DRIVER, "--project", "plant7"}, driverOut);
  auto driverLog = [&] { return testsupport::read_file(work.file("driver.log")); };
  Points points(data);

  // The first point after the start is full.
  const std::optional<Arrival> first = points.next(0, [](const Arrival&) { return true; }, 40s);
  ASSERT_TRUE(first) << driverLog();
  EXPECT_EQ(boost::json::serialize(first->fields), R"({"level":500,"temp":20})");

  // Inside both deadbands (3 of 5; 0.1 of 0.2): nothing but heartbeats, which carry what was read.
  std::size_t mark = points.update().size();
  meter.Reconfigure(Meter(503, 20.1));
  const std::optional<Arrival> beat = points.next(mark, [](const Arrival& a) { return a.fields.at("level") == 503; }, 15s);
  ASSERT_TRUE(beat) << driverLog();
  EXPECT_TRUE(beat->full()) << boost::json::serialize(beat->fields);
  EXPECT_EQ(beat->fields.at("temp"), 20.1);
  for (std::size_t i = mark; i < points.update().size(); ++i) {
    EXPECT_TRUE(points.update()[i].full()) << "a value inside its deadband was published: "
                                           << boost::json::serialize(points.update()[i].fields);
  }

  // The status page shows the values read and the time of the latest poll, later than the latest
  // point published, and counts the polls held back.
  boost::json::object status;
  EXPECT_TRUE(testsupport::wait_until([&] {
    status = Status(diagnosticsPort);
    const auto* time = status.if_contains("lastPointTime");
    return time != nullptr && time->is_int64() && time->as_int64() > points.update().back().time;
  }, 10s)) << boost::json::serialize(status);
  EXPECT_EQ(status["values"].as_object().at("level"), 503) << boost::json::serialize(status);
  EXPECT_EQ(status["values"].as_object().at("temp"), 20.1);
  EXPECT_GT(status["suppressedPoints"].to_number<std::int64_t>(), 0);

  // Beyond the deadband, right after a heartbeat (so the next one is seconds away): the next poll
  // publishes the level alone.
  mark = points.update().size();
  ASSERT_TRUE(points.next(mark, [](const Arrival& a) { return a.full(); }, 10s));
  mark = points.update().size();
  const std::int64_t changedAt = NowMs();
  meter.Reconfigure(Meter(510, 20.1));
  const std::optional<Arrival> moved = points.next(mark, [](const Arrival&) { return true; }, 10s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(boost::json::serialize(moved->fields), R"({"level":510})");
  // The simulator takes the file at its next tick (1 s), the driver reads it at its next poll (1 s).
  EXPECT_LT(moved->arrivedMs - changedAt, 3500);

  // Heartbeats every 5 s, each stamped with its own poll's time: fresh when it arrives, never a
  // later copy of an earlier reading.
  mark = points.update().size();
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::size_t full = 0;
    for (std::size_t i = mark; i < points.update().size(); ++i) full += points.update()[i].full();
    return full >= 3;
  }, 25s)) << driverLog();
  const Arrival* previous = nullptr;
  for (const Arrival& a : points.update()) {
    if (!a.full() || a.time == first->time) continue;
    EXPECT_LT(a.arrivedMs - a.time, 1500) << "stamped " << a.time << ", arrived " << a.arrivedMs;
    if (previous != nullptr) {
      EXPECT_GE(a.time - previous->time, 4000);
      EXPECT_LE(a.time - previous->time, 6500);
    }
    previous = &a;
  }

  driver.signal(SIGTERM);
  EXPECT_EQ(driver.wait(10s), 0) << driverLog();
}

}  // namespace
