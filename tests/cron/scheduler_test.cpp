#include "cron/scheduler.h"

#include "cron/fake_clock.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using crontest::FakeClock;
using testsupport::wait_until;

const cron::TimePoint kT0 = cron::TimePoint{} + 1000000s;  // a whole second

// Holds a job until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Moves the clock to `t` and waits until the timer has handled it and sleeps until `next`.
  void AdvanceTo(cron::TimePoint t, cron::TimePoint next) {
    clock_.Set(t);
    ASSERT_TRUE(wait_until([&] { return clock_.WaitingFor() == next; }, 10s))
        << "timer not waiting for t0+" << (next - kT0) / 1ms << "ms";
  }

  // Waits until `n` runs have ended, so the next due time finds the job idle.
  void WaitFinished(std::uint64_t n) {
    ASSERT_TRUE(wait_until([&] { return scheduler_.GetStats().finished == n; }, 10s))
        << "finished " << scheduler_.GetStats().finished << " of " << n;
  }

  // Jobs held at the gate are let go before the scheduler joins its workers.
  ~SchedulerTest() override { gate_.Open(); }

  FakeClock clock_{kT0 + 300ms};
  Gate gate_;
  cron::Scheduler scheduler_{{.pool_threads = 2, .clock = &clock_}};
};

TEST_F(SchedulerTest, RunsOnWholeSecondsEveryIntervalFromTheSecondOfRegistration) {
  std::mutex mu;
  std::vector<cron::TimePoint> runs;
  scheduler_.Start();
  ASSERT_TRUE(scheduler_.Add("@every 5s", [&] {
    std::lock_guard lock(mu);
    runs.push_back(clock_.Now());
  }).ok());
  // Registered at t0+0.3 s: the first run is due at t0+5 s, not t0+5.3 s.
  AdvanceTo(kT0 + 4999ms, kT0 + 5s);
  AdvanceTo(kT0 + 5s, kT0 + 10s);
  WaitFinished(1);
  AdvanceTo(kT0 + 10s, kT0 + 15s);
  WaitFinished(2);
  std::lock_guard lock(mu);
  EXPECT_EQ(runs[0], kT0 + 5s);
  EXPECT_EQ(runs[1], kT0 + 10s);
}

TEST_F(SchedulerTest, WallClockStepsNeitherStallNorBurstRunsThatKeepToItsSeconds) {
  std::mutex mu;
  std::vector<cron::TimePoint> runs;  // by the wall clock
  scheduler_.Start();
  ASSERT_TRUE(scheduler_.Add("@every 1s", [&] {
    std::lock_guard lock(mu);
    runs.push_back(clock_.Now());
  }).ok());
  AdvanceTo(kT0 + 1s, kT0 + 2s);
  WaitFinished(1);
  // An hour back: the run due a second later comes a second later, at the new reading's second.
  clock_.StepWall(-1h);
  AdvanceTo(kT0 + 2s - 1h, kT0 + 3s - 1h);
  WaitFinished(2);
  // An hour forward: one run a second later, not the hour's worth at once.
  clock_.StepWall(1h);
  AdvanceTo(kT0 + 3s, kT0 + 4s);
  WaitFinished(3);
  // A step by a fraction of a second: the next run moves onto the new whole second.
  clock_.StepWall(400ms);
  AdvanceTo(kT0 + 4400ms, kT0 + 5s);
  WaitFinished(4);
  AdvanceTo(kT0 + 5s, kT0 + 6s);
  WaitFinished(5);
  std::lock_guard lock(mu);
  const std::vector<cron::TimePoint> expected = {kT0 + 1s, kT0 + 2s - 1h, kT0 + 3s, kT0 + 4400ms, kT0 + 5s};
  EXPECT_EQ(runs, expected);
}

TEST_F(SchedulerTest, IntervalBelowOneSecondRunsEverySecond) {
  std::atomic<int> runs{0};
  scheduler_.Start();
  ASSERT_TRUE(scheduler_.Add("@every -2s", [&] { ++runs; }).ok());
  AdvanceTo(kT0 + 300ms, kT0 + 1s);
  AdvanceTo(kT0 + 1s, kT0 + 2s);
  WaitFinished(1);
  AdvanceTo(kT0 + 2s, kT0 + 3s);
  WaitFinished(2);
  EXPECT_EQ(runs, 2);
}

TEST_F(SchedulerTest, RunDueWhileThePreviousIsGoingIsSkippedNotQueued) {
  std::atomic<int> begun{0}, ended{0}, heard{0};
  scheduler_.Start();
  ASSERT_TRUE(scheduler_.Add(
      "@every 5s",
      [&] {
        if (++begun == 1) gate_.Pass();
        ++ended;
      },
      {}, [&] { ++heard; }).ok());
  AdvanceTo(kT0 + 5s, kT0 + 10s);
  ASSERT_TRUE(wait_until([&] { return begun == 1; }, 10s));
  AdvanceTo(kT0 + 10s, kT0 + 15s);  // the first run takes 12 s: these two are skipped
  AdvanceTo(kT0 + 15s, kT0 + 20s);
  EXPECT_TRUE(wait_until([&] { return heard == 2; }, 10s)) << "the job hears of each skip while its run goes on";
  gate_.Open();
  WaitFinished(1);
  EXPECT_EQ(scheduler_.GetStats().skipped, 2u);
  EXPECT_EQ(begun, 1) << "skipped runs must not be made up afterwards";
  AdvanceTo(kT0 + 20s, kT0 + 25s);
  ASSERT_TRUE(wait_until([&] { return ended == 2; }, 10s));
  EXPECT_EQ(begun, 2);
}

TEST_F(SchedulerTest, JobsOfOneLaneQueueWhileLanesRunInParallelOnBoundedThreads) {
  std::atomic<bool> a1_running{false}, a2_ran{false}, b_ran{false};
  scheduler_.Start();
  ASSERT_TRUE(scheduler_.Add("@every 5s", [&] { a1_running = true; gate_.Pass(); }, "/dev/a").ok());
  ASSERT_TRUE(scheduler_.Add("@every 5s", [&] { a2_ran = true; }, "/dev/a").ok());
  ASSERT_TRUE(scheduler_.Add("@every 5s", [&] { b_ran = true; }, "/dev/b").ok());
  // Many more jobs on a few lanes: threads grow with lanes, not with jobs.
  std::atomic<int> others{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(scheduler_.Add("@every 60s", [&] { ++others; }, "/dev/l" + std::to_string(i % 4)).ok());
  }
  EXPECT_EQ(scheduler_.GetStats().threads, 1u + 2u + 4u);  // timer + two lanes + four lanes

  AdvanceTo(kT0 + 5s, kT0 + 10s);
  ASSERT_TRUE(wait_until([&] { return a1_running && b_ran; }, 10s)) << "lane b waits for lane a";
  EXPECT_FALSE(a2_ran) << "a second job of lane a ran beside the first";
  gate_.Open();
  EXPECT_TRUE(wait_until([&] { return a2_ran.load(); }, 10s));
}

TEST_F(SchedulerTest, RemoveEndsFurtherRunsAndLetsTheRunningOneFinish) {
  std::atomic<int> begun{0}, ended{0};
  scheduler_.Start();
  utils::Result<cron::EntryId> id = scheduler_.Add("@every 1s", [&] {
    ++begun;
    gate_.Pass();
    ++ended;
  }, "/dev/a");
  ASSERT_TRUE(id.ok());
  AdvanceTo(kT0 + 1s, kT0 + 2s);
  ASSERT_TRUE(wait_until([&] { return begun == 1; }, 10s));
  scheduler_.Remove(*id);  // must not wait for the run
  EXPECT_EQ(ended, 0);
  gate_.Open();
  ASSERT_TRUE(wait_until([&] { return ended == 1; }, 10s));
  AdvanceTo(kT0 + 2s, kT0 + 2s + 3600s);  // no entries left: the timer only re-plans hourly
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(scheduler_.GetStats().entries, 0u);
  EXPECT_TRUE(wait_until([&] { return scheduler_.GetStats().threads == 1; }, 10s))
      << "the lane's worker outlives its last job";
}

TEST_F(SchedulerTest, StopDropsQueuedRunsAndStartsNoMore) {
  std::atomic<int> first{0}, second{0};
  scheduler_.Start();
  ASSERT_TRUE(scheduler_.Add("@every 1s", [&] { ++first; gate_.Pass(); }, "/dev/a").ok());
  ASSERT_TRUE(scheduler_.Add("@every 1s", [&] { ++second; }, "/dev/a").ok());
  AdvanceTo(kT0 + 1s, kT0 + 2s);
  ASSERT_TRUE(wait_until([&] { return first == 1; }, 10s));
  scheduler_.Stop();  // the second job's run is queued behind the first
  EXPECT_FALSE(clock_.WaitingFor().has_value()) << "timer still running";
  gate_.Open();
  clock_.Set(kT0 + 5s);
  ASSERT_TRUE(wait_until([&] { return scheduler_.GetStats().started == 1; }, 10s));
  EXPECT_EQ(second, 0);
  EXPECT_EQ(first, 1);
}

TEST(Scheduler, AddRefusesTextsItCannotParse) {
  cron::Scheduler scheduler;
  utils::Result<cron::EntryId> r = scheduler.Add("@every 99999999999s", [] {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("invalid duration"), std::string::npos) << r.error();
  EXPECT_EQ(scheduler.GetStats().entries, 0u);
}

}  // namespace
