// A silent slave beside healthy ones on one line, on the wall clock: the healthy devices keep their
// poll rate, the silent one goes offline, is probed at the back-off, and comes back once it answers.

#include "diagnostics/metrics.h"
#include "diagnostics/render.h"
#include "services/modbus/fake_app.h"
#include "services/modbus/modbus_driver.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

namespace modbustest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDead = "health-dead";
const std::vector<std::string> kHealthy = {"health-a", "health-b", "health-c"};

std::string Slaves(bool deadSilent) {
  return std::string(R"({"slaves":[{"ids":[1,2,3],"holding":[{"offset":0,"values":[5]}]},
      {"id":9,"holding":[{"offset":0,"values":[1]},{"offset":20,"values":[2]},{"offset":40,"values":[3]}])") +
         (deadSilent ? R"(,"fault":{"mode":"no_answer"})" : "") + "}]}";
}

// Three devices with one tag each, and the silent one with three read groups: a whole run of it
// waits out three 1 s time-outs.
std::string Document(const std::string& line) {
  std::string devices;
  for (std::size_t i = 0; i < kHealthy.size(); ++i) {
    devices += R"({"id":")" + kHealthy[i] + R"(","device":{"settings":{"address":)" + std::to_string(i + 1) +
               R"(},"tags":[{"id":"v","offset":0,"area":3,"dataType":"UInt16BE"}]}},)";
  }
  devices += R"({"id":")" + std::string(kDead) + R"(","device":{"settings":{"address":9},"tags":[
      {"id":"a","offset":0,"area":3,"dataType":"UInt16BE"},{"id":"b","offset":20,"area":3,"dataType":"UInt16BE"},
      {"id":"c","offset":40,"area":3,"dataType":"UInt16BE"}]}})";
  return R"([{"id":"meter","device":{"settings":{"devPath":")" + line +
         R"(","interval":1,"timeout":1}},"devices":[)" + devices + "]}]";
}

std::string Scrape() { return diagnostics::RenderPrometheus({}, diagnostics::Metrics::Global()); }

std::size_t PointsOf(FakeApp& app, const std::string& id, std::int64_t fromMs, std::int64_t toMs) {
  std::size_t n = 0;
  for (const auto& p : app.Points()) n += p.id == id && p.time >= fromMs && p.time < toMs ? 1 : 0;
  return n;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(LineHealth, SilentSlaveGoesOfflineIsProbedAndComesBackWithoutSlowingItsNeighbours) {
  testsupport::RtuSim sim(Slaves(true));
  ASSERT_TRUE(sim.ok());
  FakeApp app;
  services::ModbusDriver::Options options;
  options.watchdogPeriod = 1s;
  options.lineDefaults = [] { return services::LineDefaults{1, 30, 1, 1}; };
  options.health = [] {
    services::HealthSettings h;
    h.OfflineAfter = 3;
    h.ProbeMax = 4s;
    h.ProbeTimeout = 300ms;
    return h;
  };
  auto driver = services::NewModbusDriver(std::move(options));
  ASSERT_TRUE(driver->Start(app, Document(sim.path())).ok()) << app.Log();
  diagnostics::Counters& dead = diagnostics::Metrics::Global().Device(kDead);

  // Offline after its third time-out in a row, once, with the last error.
  ASSERT_TRUE(app.WaitFor([&] { return dead.GetHealth() == diagnostics::Health::kOffline; }, 10s)) << app.Log();
  const auto offlineAt = Clock::now();
  const std::int64_t windowFrom = NowMs();
  const std::uint64_t timeoutsAtOffline = dead.Failures(utils::ErrorKind::kTimeout);
  EXPECT_EQ(timeoutsAtOffline, 3u);
  EXPECT_NE(Scrape().find("mrd_device_online{device=\"" + std::string(kDead) + "\"} 0\n"), std::string::npos);

  // Ten seconds offline: every failed probe is one more time-out; note when each came.
  std::vector<double> probes;  // seconds after going offline
  std::uint64_t seen = timeoutsAtOffline;
  while (Clock::now() - offlineAt < 10s) {
    const std::uint64_t now = dead.Failures(utils::ErrorKind::kTimeout);
    if (now != seen) {
      probes.push_back(std::chrono::duration<double>(Clock::now() - offlineAt).count());
      seen = now;
    }
    std::this_thread::sleep_for(10ms);  // sampling, not waiting for a state
  }
  const std::int64_t windowTo = NowMs();
  const double windowSeconds = static_cast<double>(windowTo - windowFrom) / 1000.0;

  // Healthy devices at 1 s: within 10 % of one point a second, as with no dead neighbour.
  for (const std::string& id : kHealthy) {
    EXPECT_GE(static_cast<double>(PointsOf(app, id, windowFrom, windowTo)), 0.9 * windowSeconds - 1) << id;
  }
  EXPECT_EQ(PointsOf(app, kDead, windowFrom, windowTo), 0u);
  // Probes one interval after going offline, then 2, 4 and (capped at 4 s) 4 s apart.
  ASSERT_GE(probes.size(), 3u) << "probes at " << testing::PrintToString(probes);
  EXPECT_LE(probes[0], 1.6);
  const double gaps[] = {2, 4, 4};
  for (std::size_t i = 1; i < probes.size() && i <= 3; ++i) {
    EXPECT_NEAR(probes[i] - probes[i - 1], gaps[i - 1], 0.6) << testing::PrintToString(probes);
  }
  EXPECT_EQ(app.RecordsWith("warn", "连续3次请求失败,转为离线,最后错误:设备数据读取失败,").size(), 1u);
  EXPECT_EQ(app.RecordsWith("warn", "").size(), 1u) << "no warnings for the healthy devices";

  // The slave answers again: back online within one probe interval (4 s), full polls at once.
  sim.Reconfigure(Slaves(false));
  const auto cleared = Clock::now();
  ASSERT_TRUE(app.WaitFor([&] { return dead.GetHealth() == diagnostics::Health::kOnline; }, 8s));
  EXPECT_LT(Clock::now() - cleared, 5s);
  ASSERT_TRUE(app.WaitFor([&] { return PointsOf(app, kDead, 0, INT64_MAX) > 0; }, 3s));
  for (const auto& p : app.Points()) {
    if (p.id == kDead) {
      EXPECT_NE(p.payload.find(R"("fields":{"a":1,"b":2,"c":3})"), std::string::npos) << p.payload;
    }
  }
  EXPECT_EQ(app.RecordsWith("info", "探测成功,恢复在线").size(), 1u);

  // The scrape shows the gauge back at 1 and time-outs for the dead device only.
  const std::string text = Scrape();
  EXPECT_NE(text.find("mrd_device_online{device=\"" + std::string(kDead) + "\"} 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("mrd_device_request_failures_total{device=\"" + std::string(kDead) + "\",cause=\"timeout\"} 0\n"),
            std::string::npos);
  for (const std::string& id : kHealthy) {
    EXPECT_NE(text.find("mrd_device_request_failures_total{device=\"" + id + "\",cause=\"timeout\"} 0\n"),
              std::string::npos)
        << id;
    EXPECT_NE(text.find("mrd_device_online{device=\"" + id + "\"} 1\n"), std::string::npos) << id;
  }
  EXPECT_NE(text.find("mrd_line_request_duration_seconds_count{line=\"" + sim.path() + "\"}"), std::string::npos);
}

}  // namespace
}  // namespace modbustest
