#include "services/modbus/driver_start.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using services::DriverStart;

TEST(DriverStartTest, RetireWaitsForLeasesOutAndRefusesNewOnes) {
  DriverStart start{services::CompletedDevices{}};
  std::optional<DriverStart::Lease> held(start.Acquire());
  ASSERT_TRUE(*held);

  std::atomic<bool> retired{false};
  std::thread retirer([&] {
    start.Retire();
    retired = true;
  });
  EXPECT_TRUE(testsupport::wait_until([&] { return !start.Acquire(); }, 5s)) << "a lease granted after Retire";
  EXPECT_FALSE(testsupport::wait_until([&] { return retired.load(); }, 100ms)) << "Retire left a lease out";
  held.reset();
  EXPECT_TRUE(testsupport::wait_until([&] { return retired.load(); }, 5s));
  retirer.join();

  EXPECT_FALSE(start.Acquire());
  start.Retire();  // again, nothing out: returns at once
}

// Jobs of several threads take and return leases while the start retires: Retire returns only
// with no lease out, and none is granted afterwards.
TEST(DriverStartTest, NoLeaseIsOutOnceRetireHasReturned) {
  for (int round = 0; round < 200; ++round) {
    auto start = std::make_shared<DriverStart>(services::CompletedDevices{});
    std::atomic<bool> retired{false};
    std::atomic<int> violations{0};
    std::vector<std::thread> jobs;
    for (int t = 0; t < 3; ++t) {
      jobs.emplace_back([start, &retired, &violations] {
        for (;;) {
          const DriverStart::Lease lease = start->Acquire();
          if (!lease) return;
          std::this_thread::yield();  // a job holds its lease a moment
          if (retired.load()) ++violations;
        }
      });
    }
    start->Retire();
    retired = true;
    for (auto& j : jobs) j.join();
    EXPECT_EQ(violations, 0) << "round " << round;
  }
}

}  // namespace
