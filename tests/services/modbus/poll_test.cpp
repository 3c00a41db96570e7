// Poll runs end to end: scheduler, line, slave, decoding, published point and log texts.

#include "services/modbus/driver_fixture.h"
#include "support/rtu_sim.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>

namespace modbustest {
namespace {

// Config builds the driver's JSON: one line "meter" polled with interval 1 whose devPath is
// `line`, holding the single device "dev1". The device settings and tags are spliced in raw, so
// callers must pass valid JSON fragments.
std::string Config(const std::string& line, const std::string& deviceSettings, const std::string& tags) {
  return R"([{"id":"meter","device":{"settings":{"devPath":")" + line + R"(","interval":1}},
             "devices":[{"id":"dev1","device":{"settings":)" + deviceSettings + R"(,"tags":)" + tags + "}}]}]";
}

// Three groups of one bucket (gaps > 10 registers) where the middle request times out.
TEST_F(DriverTest, PointCarriesTheGroupsThatAnsweredWhenTheMiddleOneTimesOut) {
  // Every second request to slave 1 goes unanswered: the run's requests are 1, 2 (lost), 3.
  testsupport::RtuSim sim(R"({"slaves":[{"id":1,
      "holding":[{"offset":0,"values":[11]},{"offset":20,"values":[22]},{"offset":40,"values":[33]}],
      "fault":{"mode":"no_answer","every":2}}]})");
  ASSERT_TRUE(sim.ok());
  const std::string tags = R"([
      {"id":"t0","name":"first","offset":0,"area":3,"dataType":"Int16BE"},
      {"id":"t20","name":"middle","offset":20,"area":3,"dataType":"Int16BE"},
      {"id":"t40","name":"last","offset":40,"area":3,"dataType":"Int16BE","mod":0.1}])";
  // Address 257 goes out as slave 1 (its low 8 bits).
  ASSERT_TRUE(driver_->Start(app_, Config(sim.path(), R"({"address":257,"timeout":1})", tags)).ok());
  // The wall-clock milliseconds just before the tick bound the point's time stamp from below.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  Tick(1);
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u) << app_.Log();
  EXPECT_GE(points[0].time, before);
  // Only t0 and t40 appear because t20's group got no answer. t40's raw 33 scaled by mod 0.1 gives
  // 3.3. The time is echoed from the point itself, since its exact value is not fixed.
  EXPECT_EQ(points[0].payload, R"({"id":"dev1","fields":{"t0":11,"t40":3.3},"time":)" +
                                   std::to_string(points[0].time) + R"(,"fieldTypes":null})");

  const std::string log = app_.Log();
  // The unanswered middle group is logged once, naming its area, offset and quantity, and the log
  // also carries the timeout cause.
  EXPECT_EQ(Count(log, "error 读取资产 [dev1] 失败:area=3,offset=20,quantity=1:设备数据读取失败,"), 1u) << log;
  EXPECT_NE(log.find("timeout"), std::string::npos) << log;
  // Exactly one platform error record is made, tied to dev1. rfind at position 0 checks that its
  // text starts with the read failure.
  auto errors = app_.RecordsWith("error", "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].uid, "dev1");
  EXPECT_EQ(errors[0].text.rfind("读取失败:area=3,offset=20,quantity=1:设备数据读取失败,", 0), 0u) << errors[0].text;
  // The raw answer for offset 0 is shown as two bytes, 0 and 11, which decode as Int16BE to 11.
  EXPECT_EQ(app_.RecordsWith("debug", "读取资产返回值: area=3,offset=0,quantity=1: [0 11]").size(), 1u);
  // The decoded result lists t40 but not t20, so a tag whose group failed is left out rather than
  // carried empty.
  auto result = app_.RecordsWith("debug", "读取数据,返回值: {Id:dev1 ");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_NE(result[0].text.find("ID:t40"), std::string::npos) << result[0].text;
  EXPECT_EQ(result[0].text.find("ID:t20"), std::string::npos) << result[0].text;
}

TEST_F(DriverTest, EveryRequestFailingReportsTheEmptyPoint) {
  Serve(1);
  // Both groups lie beyond the slave's 1000 registers: each is answered with an exception.
  const std::string tags = R"([{"id":"a","offset":5000,"area":3,"dataType":"Int16BE"},
                               {"id":"b","offset":6000,"area":4,"dataType":"Int16BE"}])";
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), R"({"address":1})", tags)).ok());
  Tick(1);
  // With no group answered, no point is published. Instead one null-value error is logged and
  // recorded for dev1, on top of the two read failures.
  EXPECT_TRUE(app_.Points().empty());
  const std::string log = app_.Log();
  EXPECT_EQ(Count(log, "error 读取资产 [dev1] 失败:"), 2u) << log;
  EXPECT_EQ(Count(log, "error 写资产 [dev1] 数据错误,数据有空值"), 1u) << log;
  auto published = app_.RecordsWith("error", "写资产 [dev1] 数据错误,数据有空值");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].uid, "dev1");
}

TEST_F(DriverTest, LineMissingAtStartIsPolledOnceTheWatchdogOpensIt) {
  Serve(1);
  testsupport::TempDir dir;
  const std::string line = dir.file("ttyLATE");
  const std::string tags = R"([{"id":"a","offset":0,"area":3,"dataType":"UInt16BE"}])";
  ASSERT_TRUE(driver_->Start(app_, Config(line, R"({"address":1})", tags)).ok());
  // Start still succeeds although the line's path does not exist yet, and the failed connection is
  // logged once.
  EXPECT_EQ(Count(app_.Log(), "error 初始化连接 [" + line + "] 错误,创建modbus连接失败,"), 1u) << app_.Log();
  EXPECT_EQ(driver_->GetStats().jobs, 1u) << "the device is scheduled without its line";

  Tick(1);
  // A tick without a connection logs the missing line but yields neither a point nor a platform
  // record.
  EXPECT_EQ(Count(app_.Log(), "error 资产 [dev1] 未找到连接: " + line), 1u) << app_.Log();
  EXPECT_TRUE(app_.Points().empty());
  EXPECT_TRUE(app_.RecordsWith("error", "").empty()) << "a missing line is not a platform log record";
  // A reconnect error in the log shows the watchdog retrying the line in the background.
  ASSERT_TRUE(testsupport::wait_until([&] { return Count(app_.Log(), "重新连接 [" + line + "] 错误,") > 0; }, 5s));

  // A symlink at the configured path to the simulator's line lets the watchdog's next attempt open
  // it. Waiting for one connection ensures the line is up before the register is set and tick 2
  // runs.
  ASSERT_EQ(symlink(Line().c_str(), line.c_str()), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return driver_->GetStats().connections == 1; }, 5s));
  slave_->set_register(3, 0, 77);
  Tick(2);
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 1u) << app_.Log();
  EXPECT_NE(points[0].payload.find(R"("fields":{"a":77})"), std::string::npos) << points[0].payload;
}

TEST_F(DriverTest, RunDueWhileThePreviousRunIsGoingIsSkipped) {
  Serve(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> publishing{0};
  // Only the first publish blocks, until release is set or 10 s pass, which keeps the first run in
  // progress. Later publishes pass straight through.
  app_.onPublish = [&] {
    if (++publishing != 1) return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
  };
  ASSERT_TRUE(driver_->Start(app_, Config(Line(), R"({"address":1})",
                                          R"([{"id":"a","offset":0,"area":3,"dataType":"UInt16BE"}])")).ok());
  Advance(1);
  ASSERT_TRUE(testsupport::wait_until([&] { return publishing == 1; }, 5s));
  // This count is taken once the first run has reached its publish. It is compared later to prove
  // the skipped runs sent nothing.
  const auto requests = slave_->requests();
  // The run of t0+1s still publishes: the next two are skipped. Each is awaited before the clock
  // moves on: a run still queued on the scheduler when the next falls due is dropped there instead.
  Advance(2);
  ASSERT_TRUE(testsupport::wait_until([&] { return driver_->GetStats().skippedRuns == 1; }, 5s));
  Advance(3);
  ASSERT_TRUE(testsupport::wait_until([&] { return driver_->GetStats().skippedRuns == 2; }, 5s));
  {
    // release is set under mu so the waiting publish cannot miss the notification.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // pendingRuns reaching 0 means the blocked run has finished, leaving its point as the only one.
  ASSERT_TRUE(testsupport::wait_until([&] { return driver_->GetStats().pendingRuns == 0; }, 5s));
  EXPECT_EQ(app_.Points().size(), 1u);
  EXPECT_EQ(slave_->requests(), requests) << "a skipped run reached the line";
  // A run falling due after the blocked one has ended is not skipped and publishes a second point.
  Tick(4);
  EXPECT_EQ(app_.Points().size(), 2u);
}

}  // namespace
}  // namespace modbustest
