// The whole driver process against devices that misbehave the way field devices do: a slow one
// that goes silent and comes back, one with configuration slips beside good tags, and a wall clock
// stepped under the running process. Real peers throughout: platform-stub, mosquitto, rtu-sim and
// pymodbus.

#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/notify_socket.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "support/rtu_sim.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::MqttSubscriber;

constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

std::string Get(const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

// One device "dev" on `line`, polled every `interval` s with a `timeout` s response time-out.
std::string OneDevice(const std::string& line, int interval, int timeout, int address, const std::string& tags) {
  return R"([{"id":"meter","device":{"settings":{"devPath":")" + line + R"(","interval":)" + std::to_string(interval) +
         R"(,"timeout":)" + std::to_string(timeout) + R"(}},"devices":[{"id":"dev","device":{"settings":{"address":)" +
         std::to_string(address) + R"(},"tags":)" + tags + "}}]}]";
}

// The driver process with its platform (platform-stub and mosquitto) in a work folder, serving the
// device configuration `devices`; `yaml` is added to its settings file, `env` to its environment.
class RunningDriver {
 public:
  RunningDriver(const std::string& devices, const std::string& yaml, std::map<std::string, std::string> env = {}) {
    if (!data_.ready() || !logs_.ready()) return;
    WriteFile(work_.file("devices.json"), devices);
    const int stubPort = testsupport::free_port();
    stub_ = testsupport::Process({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config",
                                  work_.file("devices.json")},
                                 output("stub.log", {}));
    if (!testsupport::wait_until([&] { return log("stub.log").find("listening") != std::string::npos; }, 10s)) return;
    diagnosticsPort_ = testsupport::free_port();
    std::filesystem::create_directories(work_.file("etc"));
    WriteFile(work_.file("etc/config.yaml"),
              "host: 127.0.0.1\nport: " + std::to_string(stubPort) +
                  "\ncredentials:\n  ak: ak1\n  sk: sk1\n"
                  "driver:\n  id: drv1\n  name: modbus\n" + yaml +
                  "log:\n  level: info\n"
                  "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(broker_.port()) + "\n  username: \"\"\n"
                  "pprof: true\ndiagnostics:\n  port: " + std::to_string(diagnosticsPort_) + "\n");
    testsupport::Process::Options o = output("driver.log", std::move(env));
    o.working_dir = work_.path();
    driver_ = testsupport::Process({MRD_DRIVER, "--project", "p1"}, o);
    ok_ = true;
  }

  bool ok() const { return ok_; }
  std::string log() const { return log("driver.log"); }
  std::string file(const std::string& name) const { return work_.file(name); }

  // Points published for device `id` so far.
  std::size_t Points(const std::string& id = "dev") {
    std::size_t n = 0;
    for (const auto& m : data_.messages()) n += m.topic == "data/p1/" + id ? 1 : 0;
    return n;
  }
  // The time (ms) each point of device `id` carries, in arrival order.
  std::vector<std::int64_t> PointTimes(const std::string& id) {
    std::vector<std::int64_t> out;
    static const std::regex time(R"("time":(\d+))");
    for (const auto& m : data_.messages()) {
      std::smatch t;
      if (m.topic == "data/p1/" + id && std::regex_search(m.payload, t, time)) out.push_back(std::stoll(t[1]));
    }
    return out;
  }
  std::vector<std::string> Payloads() {
    std::vector<std::string> out;
    for (const auto& m : data_.messages()) {
      if (m.topic == "data/p1/dev") out.push_back(m.payload);
    }
    return out;
  }
  // Platform log records of "dev" at `level` whose message holds `part`.
  std::size_t Records(const std::string& level, const std::string& part) {
    std::size_t n = 0;
    for (const auto& m : logs_.messages()) {
      n += m.topic == "logs/" + level + "/dev" && m.payload.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  // The device's counter `name` on the diagnostics page; -1 when absent.
  long Metric(const std::string& name, const std::string& id = "dev") const {
    const std::string page = Get("http://127.0.0.1:" + std::to_string(diagnosticsPort_) + "/metrics");
    std::smatch m;
    const std::regex line("\n" + name + R"(\{device=")" + id + R"("\} (\d+)\n)");
    return std::regex_search(page, m, line) ? std::stol(m[1]) : -1;
  }
  // A line's gauge `name` on the diagnostics page; -1 when absent.
  double LineGauge(const std::string& name, const std::string& path) const {
    const std::string page = Get("http://127.0.0.1:" + std::to_string(diagnosticsPort_) + "/metrics");
    const std::string key = "\n" + name + "{line=\"" + path + "\"} ";
    const auto at = page.find(key);
    return at == std::string::npos ? -1 : std::stod(page.substr(at + key.size()));
  }

 private:
  testsupport::Process::Options output(const std::string& name, std::map<std::string, std::string> env) const {
    testsupport::Process::Options o;
    o.output_file = work_.file(name);
    o.env = std::move(env);
    return o;
  }
  std::string log(const std::string& name) const { return testsupport::read_file(work_.file(name)); }

  testsupport::Mosquitto broker_;
  MqttSubscriber data_{broker_, "data/#"};
  MqttSubscriber logs_{broker_, "logs/#"};
  testsupport::TempDir work_;
  testsupport::Process stub_;
  int diagnosticsPort_ = 0;
  testsupport::Process driver_;
  bool ok_ = false;
};

// Seconds between the arrivals of points while `span` passes (sampled every few milliseconds).
std::vector<double> GapsDuring(RunningDriver& driver, std::chrono::milliseconds span) {
  std::vector<double> gaps;
  std::size_t seen = driver.Points();
  std::optional<Clock::time_point> last;
  testsupport::wait_until(
      [&] {
        const std::size_t now = driver.Points();
        for (; seen < now; ++seen) {
          if (last) gaps.push_back(std::chrono::duration<double>(Clock::now() - *last).count());
          last = Clock::now();
        }
        return false;
      },
      span);
  return gaps;
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(DeviceRecovery, SlowDeviceSilentForTwentySecondsComesBackWithinItsLinesProbeShare) {
  // Answers in 1.5 s on a line with a 3 s time-out; the probe settings are the defaults.
  testsupport::RtuSim sim(R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[42]}],
      "fault":{"mode":"none","delay_ms":1500}}]})");
  ASSERT_TRUE(sim.ok());
  RunningDriver driver(OneDevice(sim.path(), 2, 3, 1, R"([{"id":"v","offset":0,"area":3,"dataType":"UInt16BE"}])"),
                       "");
  ASSERT_TRUE(driver.ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return driver.Points() > 0; }, 30s)) << driver.log();

  sim.Silence(true);
  const auto silenced = Clock::now();
  ASSERT_TRUE(testsupport::wait_until([&] { return driver.Records("warn", "转为离线") == 1; }, 20s)) << driver.log();
  const long skippedOffline = driver.Metric("mrd_device_skipped_runs_total");
  // The fault itself lasts 20 s: its probes meanwhile wait out the time-out and fail.
  std::this_thread::sleep_until(silenced + 20s);
  const std::size_t before = driver.Points();

  sim.Silence(false);
  const auto back = Clock::now();
  ASSERT_TRUE(testsupport::wait_until([&] { return driver.Points() > before; }, 90s))
      << "never published again\n" << driver.log();
  const auto took = Clock::now() - back;
  EXPECT_LT(took, 75s) << std::chrono::duration<double>(took).count() << " s";
  // The record of the transition goes out before the point, but through another subscriber.
  EXPECT_TRUE(testsupport::wait_until([&] { return driver.Records("info", "探测成功,恢复在线") == 1; }, 5s));
  EXPECT_EQ(driver.Metric("mrd_device_skipped_runs_total"), skippedOffline)
      << "a probe waiting out its time-out is no skipped run";
  EXPECT_NE(driver.Payloads().back().find(R"("fields":{"v":42})"), std::string::npos) << driver.Payloads().back();
}

// Two lines at the default 10 s time-out, every device polled each second: four slaves with one
// absent from the start, and eight with two absent. Once the absent ones are offline, their probes
// take at most the line's share (10 %), and the healthy devices keep their polls in every minute.
TEST(DeviceRecovery, AbsentSlavesCostTheirNeighboursAtMostTheLinesProbeShare) {
  struct Line {
    std::string slaves;        // the simulator's slave ids
    int devices;
    std::vector<int> absent;
    double keep;               // of the healthy devices' polls, in every minute
  };
  const Line lines[] = {{"[1,2,4]", 4, {3}, 0.9}, {"[1,3,4,6,7,8]", 8, {2, 5}, 0.85}};
  std::vector<std::unique_ptr<testsupport::RtuSim>> sims;
  std::string document = "[";
  for (std::size_t l = 0; l < std::size(lines); ++l) {
    sims.push_back(std::make_unique<testsupport::RtuSim>(R"({"slaves":[{"ids":)" + lines[l].slaves +
                                                         R"(,"holding":[{"offset":0,"values":[5]}]}]})"));
    ASSERT_TRUE(sims.back()->ok());
    std::string devices;
    for (int a = 1; a <= lines[l].devices; ++a) {
      devices += std::string(devices.empty() ? "" : ",") + R"({"id":"l)" + std::to_string(l) + "d" +
                 std::to_string(a) + R"(","device":{"settings":{"address":)" + std::to_string(a) +
                 R"(},"tags":[{"id":"v","offset":0,"area":3,"dataType":"UInt16BE"}]}})";
    }
    document += std::string(l == 0 ? "" : ",") + R"({"id":"m)" + std::to_string(l) +
                R"(","device":{"settings":{"devPath":")" + sims.back()->path() + R"(","interval":1}},"devices":[)" +
                devices + "]}";
  }
  document += "]";
  RunningDriver driver(document, "");
  ASSERT_TRUE(driver.ok());
  const auto id = [](std::size_t l, int a) { return "l" + std::to_string(l) + "d" + std::to_string(a); };

  // Offline after three time-outs in a row, about half a minute.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (std::size_t l = 0; l < std::size(lines); ++l) {
          for (int a : lines[l].absent) {
            if (driver.Metric("mrd_device_online", id(l, a)) != 0) return false;
          }
        }
        return true;
      },
      90s))
      << driver.log();
  const std::int64_t offline = WallMs();
  // Its polls before it went offline waited out their time-outs and skipped due times; its probes
  // skip none.
  const long skippedAtOffline = driver.Metric("mrd_device_skipped_runs_total", id(0, 3));

  // Windows of a minute starting up to 25 s after that: the first probes fall in them, and the
  // second ones a minute later. The line's probe gauge is read meanwhile.
  constexpr std::int64_t kMinute = 60000, kLastStart = 25000;
  std::vector<double> mostProbing(std::size(lines), 0.0);
  auto read = Clock::now();
  testsupport::wait_until(
      [&] {
        if (Clock::now() - read >= 500ms) {  // a scrape twice a second
          read = Clock::now();
          for (std::size_t l = 0; l < std::size(lines); ++l) {
            mostProbing[l] = std::max(mostProbing[l], driver.LineGauge("mrd_line_probe_ratio", sims[l]->path()));
          }
        }
        return WallMs() > offline + kLastStart + kMinute + 1500;  // the last window's points have arrived
      },
      120s);
  for (std::size_t l = 0; l < std::size(lines); ++l) {
    EXPECT_GT(mostProbing[l], 0.03) << "line " << l << ": probes are counted";
    EXPECT_LE(mostProbing[l], 0.101) << "line " << l;
    for (int a = 1; a <= lines[l].devices; ++a) {
      const std::vector<std::int64_t> times = driver.PointTimes(id(l, a));
      if (std::find(lines[l].absent.begin(), lines[l].absent.end(), a) != lines[l].absent.end()) {
        EXPECT_TRUE(times.empty()) << id(l, a);
        continue;
      }
      std::size_t fewest = SIZE_MAX;
      for (std::int64_t from = offline; from <= offline + kLastStart; from += 500) {
        fewest = std::min<std::size_t>(fewest, std::count_if(times.begin(), times.end(), [&](std::int64_t t) {
                                         return t >= from && t < from + kMinute;
                                       }));
      }
      EXPECT_GE(static_cast<double>(fewest), lines[l].keep * 60) << id(l, a) << ": the fewest points in a minute";
      std::printf("%s: at least %zu points in every minute; ", id(l, a).c_str(), fewest);
    }
    std::printf("line %zu: probes took at most %.1f %% of a minute\n", l, 100 * mostProbing[l]);
  }
  EXPECT_EQ(driver.Metric("mrd_device_skipped_runs_total", id(0, 3)), skippedAtOffline)
      << "an absent slave's probes skip nothing";
}

TEST(DeviceRecovery, TagsRefusedLocallyNeverTakeTheGoodTagsOfTheirDeviceOffline) {
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  testsupport::Process slave({"/usr/bin/python3", MRD_PYMODBUS_SLAVE, pty.b()});
  // Three tags of an area that names no function (nothing goes on the bus for them), each in its
  // own read group ahead of the good one; pymodbus holds 100 + i in holding register i.
  RunningDriver driver(OneDevice(pty.a(), 1, 1, 1, R"([
      {"id":"x0","offset":0,"area":0,"dataType":"UInt16BE"},{"id":"x1","offset":100,"area":0,"dataType":"UInt16BE"},
      {"id":"x2","offset":200,"area":0,"dataType":"UInt16BE"},{"id":"v","offset":3,"area":3,"dataType":"UInt16BE"}])"),
                       "");
  ASSERT_TRUE(driver.ok());
  // pymodbus takes a few seconds to import and open its port.
  ASSERT_TRUE(testsupport::wait_until([&] { return driver.Points() > 0; }, 30s)) << driver.log();
  const std::size_t first = driver.Points();
  const auto from = Clock::now();
  ASSERT_TRUE(testsupport::wait_until([&] { return driver.Points() >= first + 5; }, 10s))
      << "a point on every poll\n" << driver.log();
  EXPECT_LT(Clock::now() - from, 7s);
  for (const std::string& p : driver.Payloads()) EXPECT_NE(p.find(R"("fields":{"v":103})"), std::string::npos) << p;
  EXPECT_EQ(driver.Records("warn", "转为离线"), 0u);
  EXPECT_EQ(driver.Records("info", "恢复在线"), 0u);
  // Each refused request keeps its error record.
  EXPECT_GE(driver.Records("error", "读取失败:area=0,offset=100,quantity=1:未找到相关函数"), 5u);
}

TEST(DeviceRecovery, PollsKeepTheirRateWhenTheWallClockStepsAnHourEitherWay) {
  if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  testsupport::RtuSim sim(R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[7]}]}]})");
  ASSERT_TRUE(sim.ok());
  testsupport::TempDir clock;
  const std::string offset = clock.file("offset");
  WriteFile(offset, "+0\n");
  testsupport::NotifySocket manager(clock.path());
  // Only the wall clock of the driver is faked, and read from the file at every call. The service
  // watchdog is asked for every second.
  RunningDriver driver(OneDevice(sim.path(), 1, 1, 1, R"([{"id":"v","offset":0,"area":3,"dataType":"UInt16BE"}])"), "",
                       {{"LD_PRELOAD", kFakeTime},
                        {"FAKETIME_TIMESTAMP_FILE", offset},
                        {"FAKETIME_NO_CACHE", "1"},
                        {"DONT_FAKE_MONOTONIC", "1"},
                        {"NOTIFY_SOCKET", manager.path()},
                        {"WATCHDOG_USEC", "2000000"}});
  ASSERT_TRUE(driver.ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return driver.Points() >= 2; }, 30s)) << driver.log();

  // Longer than the watchdog's stall limit (10 s) after the step back.
  const struct {
    const char* offset;
    std::chrono::milliseconds span;
  } steps[] = {{"-3600\n", 12s}, {"+0\n", 6s}};
  for (const auto& step : steps) {
    WriteFile(offset, step.offset);
    const std::vector<double> gaps = GapsDuring(driver, step.span);
    // One point a second: no stall, no burst.
    const auto seconds = static_cast<std::size_t>(step.span / 1s);
    EXPECT_GE(gaps.size(), seconds - 3) << step.offset << testing::PrintToString(gaps);
    EXPECT_LE(gaps.size(), seconds) << step.offset << testing::PrintToString(gaps);
    for (const double gap : gaps) {
      EXPECT_GT(gap, 0.3) << step.offset << testing::PrintToString(gaps);
      EXPECT_LT(gap, 2.5) << step.offset << testing::PrintToString(gaps);
    }
    // The watchdog is still fed: a fresh ping after the ones already sent.
    while (manager.next(0ms)) {
    }
    EXPECT_TRUE(manager.await("WATCHDOG=1", 3s)) << step.offset;
  }
  EXPECT_EQ(driver.log().find("驱动无进展"), std::string::npos) << driver.log();
}

}  // namespace
