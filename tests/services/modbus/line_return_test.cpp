// A line whose device node goes away and comes back under the same path, as a USB adapter named by
// a stable link does when it is unplugged and plugged in again: the dead descriptor is let go at
// once, and the device publishes again within two polls of the node's return.

#include "diagnostics/metrics.h"
#include "services/modbus/fake_app.h"
#include "services/modbus/modbus_driver.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace modbustest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many of this process's descriptors are open on the character device `rdev`. A device node
// that has gone (a pseudo-terminal whose other side closed) keeps its number taken while any of
// them is open, as a USB adapter's ttyUSB number is.
int DescriptorsOn(dev_t rdev) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) ++n;
  }
  return n;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(LineReturn, ADeviceNodeThatGoesAwayIsLetGoAndReopenedByItsPathWhenItReturns) {
  testsupport::RtuSim sim(R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[7]}]}]})");
  ASSERT_TRUE(sim.ok());
  const std::string id = "return-meter";
  FakeApp app;
  services::ModbusDriver::Options options;
  options.lineDefaults = [] { return services::LineDefaults{1, 30, 1, 1}; };
  options.health = [] { return services::HealthSettings{}; };  // offline after 3, probes up to 60 s apart
  auto driver = services::NewModbusDriver(std::move(options));
  ASSERT_TRUE(driver
                  ->Start(app, R"([{"id":"usb","device":{"settings":{"devPath":")" + sim.path() +
                                   R"(","interval":1,"timeout":1}},"devices":[{"id":")" + id +
                                   R"(","device":{"settings":{"address":1},"tags":[{"id":"v","offset":0,"area":3,"dataType":"UInt16BE"}]}}]}])")
                  .ok())
      << app.Log();
  ASSERT_TRUE(app.WaitFor([&] { return !app.Points().empty(); }, 5s)) << app.Log();
  struct stat line {};
  ASSERT_EQ(::stat(sim.path().c_str(), &line), 0);
  ASSERT_EQ(DescriptorsOn(line.st_rdev), 1);

  sim.Stop();
  // The next request finds the port hung up and closes it.
  EXPECT_TRUE(testsupport::wait_until([&] { return DescriptorsOn(line.st_rdev) == 0; }, 3s));
  // Away long enough to go offline and for a silent device's probes to have backed off to 8
  // intervals; with the port gone they come at every due time.
  diagnostics::Counters& counters = diagnostics::Metrics::Global().Device(id);
  ASSERT_TRUE(app.WaitFor([&] { return counters.GetHealth() == diagnostics::Health::kOffline; }, 6s)) << app.Log();
  const std::uint64_t atOffline = counters.Failures(utils::ErrorKind::kPort);
  EXPECT_TRUE(app.WaitFor([&] { return counters.Failures(utils::ErrorKind::kPort) >= atOffline + 4; }, 7s))
      << app.Log();

  ASSERT_TRUE(sim.Restart());
  const std::int64_t back = NowMs();
  ASSERT_TRUE(app.WaitFor(
      [&] {
        for (const auto& p : app.Points()) {
          if (p.time >= back) return true;
        }
        return false;
      },
      3500ms))
      << "no point within two polls of the line's return\n"
      << app.Log();
  EXPECT_EQ(app.RecordsWith("info", "探测成功,恢复在线").size(), 1u);
  EXPECT_NE(app.Points().back().payload.find(R"("fields":{"v":7})"), std::string::npos) << app.Points().back().payload;
}

}  // namespace
}  // namespace modbustest
