// A poll run driven by hand, without a line: which request comes next, and what a probe does with
// its answer.

#include "services/modbus/fake_app.h"
#include "services/modbus/poll_job.h"
#include "services/modbus/poll_plan_cache.h"
#include "services/modbus/poll_run.h"

#include "models/decode.h"

#include <gtest/gtest.h>

namespace modbustest {
namespace {

using Bytes = services::ModbusHandler::Bytes;

class PollRunTest : public ::testing::Test {
 protected:
  PollRunTest() {
    auto models = models::DecodeModels(R"([{"id":"m","device":{"settings":{"devPath":"/nonexistent/pollrun",
        "interval":1,"timeout":5}},"devices":[{"id":"pollrun-dev","device":{"settings":{"address":7},"tags":[
        {"id":"a","offset":0,"area":3,"dataType":"UInt16BE"},{"id":"b","offset":40,"area":3,"dataType":"UInt16BE"}]}}]}])");
    EXPECT_TRUE(models.ok());
    start_ = std::make_shared<services::DriverStart>(services::completeDevices(*models, {}));
    job_ = NewJob(std::chrono::milliseconds(20000));  // above the line's 5 s: the line's own
  }
  // A job whose device goes offline after two failures in a row, probed with `probeTimeout`;
  // `report`: every poll in full, or report by exception.
  std::shared_ptr<services::PollJob> NewJob(std::chrono::milliseconds probeTimeout,
                                           const driver::ReportSettings& report = {}) {
    services::HealthSettings health;
    health.OfflineAfter = 2;
    health.ProbeTimeout = probeTimeout;
    const models::Device& device = start_->Devices().at("pollrun-dev");
    return std::make_shared<services::PollJob>(app_, start_, device, "@every 1s", entries_, runs_, health,
                                               plans_.For(device.DeviceConfig.Tags), report);
  }
  // A poll run, or a probe granted by `budget`.
  std::unique_ptr<services::PollRun> Run(bool probe, services::ProbeBudget* budget = nullptr) {
    ++runs_.pending;  // as PollJob::Run counts a run it posts
    if (!probe) return std::make_unique<services::PollRun>(job_, nullptr);
    if (budget == nullptr) budget = &budget_;
    auto ticket = budget->Grant(services::ProbeBudget::Clock::now(), job_->ProbeWait());
    EXPECT_TRUE(ticket);
    return std::make_unique<services::PollRun>(job_, nullptr, services::ProbeGrant{budget, *ticket});
  }
  static utils::Result<Bytes> Timeout() { return utils::Err(utils::ErrorKind::kTimeout, "设备数据读取失败,serial: read timeout"); }

  FakeApp app_;
  std::atomic<std::size_t> entries_{1};
  services::RunCounts runs_;
  services::PollPlanCache plans_;
  std::shared_ptr<services::DriverStart> start_;
  std::shared_ptr<services::PollJob> job_;
  services::ProbeBudget budget_{100};
};

TEST_F(PollRunTest, GroupsInPlanOrderThenPublish) {
  auto run = Run(false);
  auto step = run->Next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->SlaveId, 7);
  EXPECT_EQ(step->Offset, 0);
  EXPECT_FALSE(step->Timeout) << "a poll uses the line's time-out";
  run->OnResponse(Bytes{0, 5}, std::chrono::milliseconds(3));
  step = run->Next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Offset, 40);
  run->OnResponse(Bytes{0, 6}, std::chrono::milliseconds(3));
  EXPECT_FALSE(run->Next());
  run->Finish();
  ASSERT_EQ(app_.Points().size(), 1u);
  EXPECT_NE(app_.Points()[0].payload.find(R"("fields":{"a":5,"b":6})"), std::string::npos);
  run.reset();
  EXPECT_EQ(runs_.pending.load(), 0u);
}

TEST_F(PollRunTest, OfflineEndsTheRunAndAProbeGoesOnOnlyWhenAnswered) {
  auto run = Run(false);
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  EXPECT_FALSE(run->Next()) << "the device went offline: no further request";
  EXPECT_EQ(app_.RecordsWith("warn", "连续2次请求失败,转为离线,最后错误:设备数据读取失败,serial: read timeout").size(), 1u);
  run.reset();

  // An unanswered probe: one request with the capped time-out, nothing published.
  run = Run(true);
  auto step = run->Next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Timeout, std::chrono::milliseconds(5000)) << "a setting above the line's time-out waits as long as a poll";
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  EXPECT_FALSE(run->Next());
  run->Finish();
  EXPECT_TRUE(app_.Points().empty());
  run.reset();

  // An answered probe brings the device back and the run reads the rest.
  run = Run(true);
  run->OnResponse(Bytes{0, 5}, std::chrono::milliseconds(3));
  EXPECT_EQ(app_.RecordsWith("info", "探测成功,恢复在线").size(), 1u);
  step = run->Next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Offset, 40);
  EXPECT_FALSE(step->Timeout);
  run->OnResponse(Bytes{0, 6}, std::chrono::milliseconds(3));
  run->Finish();
  EXPECT_EQ(app_.Points().size(), 1u);
}

TEST_F(PollRunTest, OnlyFailuresOnTheBusCountTowardsOffline) {
  const struct {
    utils::ErrorKind kind;
    const char* text;
    bool offline;
  } cases[] = {
      {utils::ErrorKind::kOther, "未找到相关函数", false},  // refused before the bus: says nothing
      {utils::ErrorKind::kException, "modbus: exception '2' (illegal data address)", false},
      {utils::ErrorKind::kTimeout, "serial: read timeout", true},
      {utils::ErrorKind::kFrame, "modbus: response crc '0x0000' does not match expected '0x1234'", true},
      {utils::ErrorKind::kPort, "EOF", true},
  };
  for (const auto& c : cases) {
    job_ = NewJob(std::chrono::milliseconds(0));
    const std::size_t warnings = app_.RecordsWith("warn", "转为离线").size();
    const std::size_t errors = app_.RecordsWith("error", c.text).size();
    auto run = Run(false);
    run->OnResponse(utils::Err(c.kind, c.text), std::chrono::milliseconds(1));
    ASSERT_TRUE(run->Next());
    run->OnResponse(utils::Err(c.kind, c.text), std::chrono::milliseconds(1));
    EXPECT_EQ(job_->Health().State() == diagnostics::Health::kOffline, c.offline) << c.text;
    EXPECT_EQ(app_.RecordsWith("warn", "转为离线").size() - warnings, c.offline ? 1u : 0u) << c.text;
    // Each failed request keeps its own error record, whatever it says about the device.
    EXPECT_EQ(app_.RecordsWith("error", c.text).size() - errors, 2u) << c.text;
  }
}

TEST_F(PollRunTest, ProbeAsksTheGroupLastAnsweredThenReadsTheRestAndPublishesInPlanOrder) {
  // The device answers group b but never group a (some slaves stay silent on registers they lack),
  // then goes silent altogether.
  auto run = Run(false);
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  run->OnResponse(Bytes{0, 6}, std::chrono::milliseconds(3));
  run->Finish();
  run = Run(false);
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  ASSERT_EQ(job_->Health().State(), diagnostics::Health::kOffline);
  run.reset();

  run = Run(true);
  auto step = run->Next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Offset, 40) << "the probe asks what the device answered before";
  run->OnResponse(Bytes{0, 7}, std::chrono::milliseconds(3));
  EXPECT_EQ(job_->Health().State(), diagnostics::Health::kOnline);
  step = run->Next();
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Offset, 0);
  EXPECT_FALSE(step->Timeout);
  run->OnResponse(Bytes{0, 5}, std::chrono::milliseconds(3));
  EXPECT_FALSE(run->Next());
  run->Finish();
  ASSERT_EQ(app_.Points().size(), 2u);
  EXPECT_NE(app_.Points()[1].payload.find(R"("fields":{"a":5,"b":7})"), std::string::npos) << app_.Points()[1].payload;
}

TEST_F(PollRunTest, ProbeWaitsTheLinesTimeOutUnlessSetBelowItAndAtMostTheLinesShare) {
  const struct {
    int settingMs;
    int share;       // percent of a minute
    int expectedMs;  // the probe request's time-out
  } cases[] = {{0, 100, 5000}, {5000, 100, 5000}, {20000, 100, 5000}, {300, 100, 300}, {0, 5, 2850}, {300, 5, 300}};
  for (const auto& c : cases) {
    job_ = NewJob(std::chrono::milliseconds(c.settingMs));
    services::ProbeBudget budget(c.share);
    auto run = Run(true, &budget);
    const auto step = run->Next();
    ASSERT_TRUE(step && step->Timeout);
    EXPECT_EQ(*step->Timeout, std::chrono::milliseconds(c.expectedMs)) << c.settingMs << " ms at " << c.share << " %";
  }
}

// Report by exception: the job's filter between the run and its point.
class ReportedPollRunTest : public PollRunTest {
 protected:
  ReportedPollRunTest() {
    driver::ReportSettings s;
    s.mode = driver::ReportMode::kChange;
    s.deadband = driver::Deadband{2, false};
    job_ = NewJob(std::chrono::milliseconds(20000), s);
  }
  // A run answering a with `a` and b with `b`, in whatever order it asks.
  void Poll(std::uint8_t a, std::uint8_t b, bool probe = false) {
    auto run = Run(probe);
    while (auto step = run->Next()) {
      const std::uint8_t value = step->Offset == 0 ? a : b;
      run->OnResponse(Bytes{0, value}, std::chrono::milliseconds(3));
    }
    run->Finish();
  }
  std::string LastFields() {
    const auto points = app_.Points();
    if (points.empty()) return "";
    const std::string& p = points.back().payload;
    const auto at = p.find(R"("fields":)");
    return p.substr(at + 9, p.find('}', at) - at - 8);
  }
};

TEST_F(ReportedPollRunTest, ChangesOnlyHeldBackCountedAndFullAgainAfterOffline) {
  const std::uint64_t held = job_->DeviceCounters().SuppressedPoints();
  Poll(5, 6);
  EXPECT_EQ(LastFields(), R"({"a":5,"b":6})") << "a start's first point is full";
  Poll(6, 6);
  EXPECT_EQ(app_.Points().size(), 1u) << "inside the deadband";
  EXPECT_EQ(job_->DeviceCounters().SuppressedPoints(), held + 1);
  Poll(9, 6);
  EXPECT_EQ(LastFields(), R"({"a":9})");

  // Offline, then back with the same values: the first point is full.
  auto run = Run(false);
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  run->OnResponse(Timeout(), std::chrono::seconds(5));
  run.reset();
  Poll(9, 6, /*probe=*/true);
  ASSERT_EQ(app_.Points().size(), 3u);
  EXPECT_EQ(LastFields(), R"({"a":9,"b":6})");
  EXPECT_EQ(job_->DeviceCounters().SuppressedPoints(), held + 1);
}

}  // namespace
}  // namespace modbustest
