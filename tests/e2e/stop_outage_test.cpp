// A stop during a broker outage: the driver process, told to end while mosquitto is frozen
// (SIGSTOP: its kernel takes the bytes, nothing answers), exits with status 0 within 5 s and keeps
// every point it measured in its spool; started again against a restarted broker, it delivers them.

#include "e2e/two_devices.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::MqttSubscriber;
using e2e::Point;

void Collect(MqttSubscriber& sub, std::set<Point>& into) {
  for (const auto& m : sub.messages()) {
    if (auto p = spooltest::ReadPoint(m.payload)) into.insert(*p);
  }
}

TEST(StopDuringOutage, ExitsInTimeAndTheSpooledPointsArriveAfterARestart) {
  e2e::TwoDevices rig;
  ASSERT_TRUE(rig.ok());
  testsupport::Mosquitto& broker = rig.broker;
  const testsupport::TempDir& work = rig.work;
  std::unique_ptr<MqttSubscriber>& before = rig.subscriber;
  const auto runDriver = [&](const std::string& log) {
    return testsupport::Process({MRD_DRIVER, "--project", "p"}, {.working_dir = work.path(), .output_file = work.file(log)});
  };

  std::set<Point> arrived;
  {
    testsupport::Process driver = runDriver("first.log");
    ASSERT_TRUE(testsupport::wait_until([&] { return before->messages().size() >= 4; }, 40s))
        << testsupport::read_file(work.file("first.log"));

    broker.signal(SIGSTOP);
    // The driver keeps running through the freeze; its publishes wait for acknowledgements.
    EXPECT_FALSE(testsupport::wait_until([&] { return !driver.running(); }, 3s));
    const auto start = std::chrono::steady_clock::now();
    driver.signal(SIGTERM);
    const int status = driver.wait(10s);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string log = testsupport::read_file(work.file("first.log"));
    EXPECT_EQ(status, 0) << log;
    EXPECT_LT(took, 5s) << log;
    EXPECT_NE(log.find("关闭服务, terminated"), std::string::npos) << log;
    Collect(*before, arrived);
    before.reset();

    // Whatever sat unanswered in the frozen broker goes with it.
    broker.signal(SIGKILL);
    broker.stop();
    ASSERT_TRUE(broker.start()) << broker.log();
    MqttSubscriber after(broker, "data/#");
    ASSERT_TRUE(after.ready());
    testsupport::Process again = runDriver("second.log");

    // Every point the first run measured arrives, before or after the stop.
    const auto measured = e2e::MeasuredPoints(log);
    ASSERT_FALSE(measured.empty());
    const auto missing = [&] {
      std::set<Point> have = arrived;
      Collect(after, have);
      std::set<Point> out;
      for (const auto& [p, payload] : measured) {
        if (!have.count(p)) out.insert(p);
      }
      return out;
    };
    EXPECT_TRUE(testsupport::wait_until([&] { return missing().empty(); }, 20s));
    for (const auto& [device, time] : missing()) ADD_FAILURE() << "never arrived: " << device << " at " << time;
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(10s), 0) << testsupport::read_file(work.file("second.log"));
  }
}

}  // namespace
