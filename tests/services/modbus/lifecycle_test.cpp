// Start, Reload and teardown: what a configuration change leaves running.

#include "services/modbus/driver_fixture.h"

#include <condition_variable>
#include <future>

namespace modbustest {
namespace {

std::string Config(const std::string& line, int devices) {
  std::string doc = R"([{"id":"m","device":{"settings":{"devPath":")" + line + R"(","address":1,"interval":1},
                       "tags":[{"id":"a","offset":0,"area":3,"dataType":"UInt16BE"}]},"devices":[)";
  for (int i = 1; i <= devices; ++i) {
    doc += (i > 1 ? "," : "") + std::string(R"({"id":"dev)") + std::to_string(i) + R"("})";
  }
  return doc + "]}]";
}

TEST_F(DriverTest, UndecodableStartKeepsTheRunningConfiguration) {
  Serve(1);
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), 2)).ok());
  auto failed = driver_->Start(app_, R"([{"id":"m","devices":{}}])");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Count(app_.Log(), "error 解析配置错误," + failed.error()), 1u) << app_.Log();
  auto stats = driver_->GetStats();
  EXPECT_EQ(stats.jobs, 2u);
  EXPECT_EQ(stats.watchdogs, 1);
  EXPECT_EQ(stats.connections, 1u);
  Tick(1);
  EXPECT_EQ(app_.Points().size(), 2u);
}

// A configuration's problems are logged once per start, each device's good tags still polled.
TEST_F(DriverTest, ConfigurationProblemsAreLoggedOncePerStart) {
  Serve(1);
  const std::string doc = R"([{"id":"m","device":{"settings":{"devPath":")" + Line() + R"(","address":1,"interval":1},
      "tags":[{"id":"a","offset":0,"area":3,"dataType":"UInt16BE"},{"id":"bad","offset":1,"area":7,"dataType":"UInt16BE"}]},
      "devices":[{"id":"dev1"},{"id":"dev2","device":{"settings":{"address":2}}}]}])";
  ASSERT_TRUE(driver_->Start(app_, doc).ok());
  const std::string problem = "warning 配置检查: 型号 [m] 资产 [dev1](同型号另有1台) 点 [bad]: 区域7不对应任何功能码";
  EXPECT_EQ(Count(app_.Log(), problem), 1u) << app_.Log();
  ASSERT_TRUE(driver_->Reload(app_, doc).ok());
  EXPECT_EQ(Count(app_.Log(), problem), 2u) << app_.Log();
  EXPECT_EQ(Count(app_.Log(), "配置检查"), 2u) << app_.Log();
  ASSERT_TRUE(driver_->Reload(app_, Config(Line(), 1)).ok());
  EXPECT_EQ(Count(app_.Log(), "配置检查"), 2u) << "a clean configuration logs no problem\n" << app_.Log();
}

// A second Start and every Reload replace the previous start whole: one job per device, one
// watchdog, one connection per line, and each poll publishes once.
TEST_F(DriverTest, StartAgainAndReloadLeaveOneStartRunning) {
  Serve(1);
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), 2)).ok());
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), 2)).ok());
  ASSERT_TRUE(driver_->Reload(app_, Config(Line(), 3)).ok());
  ASSERT_TRUE(driver_->Reload(app_, Config(Line(), 3)).ok());
  auto stats = driver_->GetStats();
  EXPECT_EQ(stats.jobs, 3u);
  EXPECT_EQ(stats.scheduler.entries, 3u);
  EXPECT_EQ(stats.watchdogs, 1);
  EXPECT_EQ(stats.connections, 1u);
  const std::string log = app_.Log();
  EXPECT_EQ(Count(log, "info 重启关闭连接检查"), 3u) << log;
  EXPECT_EQ(Count(log, "info 服务重启开始"), 2u) << log;
  Tick(1);
  EXPECT_EQ(app_.Points().size(), 3u);
  EXPECT_TRUE(app_.RecordsWith("error", "").empty()) << "frames of two masters collided on the line";
}

TEST_F(DriverTest, ReloadWithUndecodableDocumentLeavesTheDriverTornDown) {
  Serve(1);
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), 1)).ok());
  EXPECT_FALSE(driver_->Reload(app_, "not json").ok());
  auto stats = driver_->GetStats();
  EXPECT_EQ(stats.jobs, 0u);
  EXPECT_EQ(stats.scheduler.entries, 0u);
  EXPECT_EQ(stats.watchdogs, 0);
  EXPECT_EQ(stats.connections, 0u);
  // The devices of the last start are still known; their line is closed.
  auto run = driver_->Run(app_, "dev1", R"({"ops":[]})");
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "未找到 [" + Line() + "] 连接");
}

// A poll in flight keeps its line: Reload waits for it before closing, and the run does not go on
// to another request after the teardown began.
TEST_F(DriverTest, ReloadClosesNoLineUnderARunningPoll) {
  Serve(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, publishing = false;
  app_.onPublish = [&] {
    std::unique_lock lock(mu);
    if (publishing) return;
    publishing = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  };
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), 1)).ok());
  Advance(1);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return publishing; }));
  }
  auto reload = std::async(std::launch::async, [&] { return driver_->Reload(app_, Config(Line(), 1)); });
  ASSERT_TRUE(testsupport::wait_until([&] { return Count(app_.Log(), "重启关闭连接检查") == 1; }, 5s));
  EXPECT_EQ(reload.wait_for(300ms), std::future_status::timeout) << "Reload closed the line under the poll";
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_EQ(reload.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(reload.get().ok());
  EXPECT_EQ(driver_->GetStats().connections, 1u);
}

// A run whose last request is answered after a teardown began still publishes its point; the
// teardown waits for it and the next start polls as usual.
TEST_F(DriverTest, RunCompletingDuringATeardownIsPublished) {
  Serve(1);
  slave_->set_register(3, 0, 42);
  slave_->set_delay_ms(700);
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), 1)).ok());
  Advance(1);
  ASSERT_TRUE(testsupport::wait_until([&] { return slave_->requests() == 1; }, 5s));
  // The answer is on its way; the teardown begins before it arrives.
  ASSERT_TRUE(driver_->Reload(app_, Config(Line(), 1)).ok());
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u) << app_.Log();
  EXPECT_NE(points[0].payload.find(R"("fields":{"a":42})"), std::string::npos) << points[0].payload;
  EXPECT_EQ(slave_->requests(), 1u);
}

// A command arriving while Start builds its tables waits for it and then sees the whole new start.
TEST_F(DriverTest, CommandDuringStartWaitsForTheCompleteTables) {
  Serve(1);
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), 1)).ok());
  std::mutex mu;
  std::condition_variable cv;
  bool building = false, release = false;
  onStarting = [&] {
    std::unique_lock lock(mu);
    building = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  };
  auto start = std::async(std::launch::async, [&] { return driver_->Start(app_, Config(Line(), 3)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return building; }));
  }
  const std::string write = R"({"ops":[{"offset":7,"area":"register","dataType":"UInt16BE","Value":3}]})";
  auto run = std::async(std::launch::async, [&] { return driver_->Run(app_, "dev3", write); });
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "the command ran on a half-built start";
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(start.get().ok());
  auto result = run.get();
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(slave_->get_register(3, 7), 3);
}

// The service watchdog's view of the scheduler: alive while it runs, stalled once it has stopped.
TEST(DriverAlive, FollowsTheSchedulersHeartbeat) {
  services::ModbusDriver::Options options;
  options.stallLimit = 2500ms;
  services::ModbusDriver driver(options);
  FakeApp app;
  EXPECT_TRUE(driver.Alive());
  EXPECT_FALSE(testsupport::wait_until([&] { return !driver.Alive(); }, 3500ms)) << "beats come every second";
  ASSERT_TRUE(driver.Stop(app).ok());
  EXPECT_TRUE(testsupport::wait_until([&] { return !driver.Alive(); }, 4000ms));
}

}  // namespace
}  // namespace modbustest
