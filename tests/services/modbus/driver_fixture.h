#pragma once
// A ModbusDriver on a fake clock, with a FakeApp, a pty pair and a libmodbus slave on its far end.
// Polls run when the test moves the clock (Tick), so every run is deliberate.

#include "cron/fake_clock.h"
#include "services/modbus/fake_app.h"
#include "services/modbus/modbus_driver.h"
#include "support/modbus_slave.h"
#include "support/process.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace modbustest {

using namespace std::chrono_literals;

inline const cron::TimePoint kT0 = cron::TimePoint{} + std::chrono::seconds(1700000000);

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    services::ModbusDriver::Options options;
    options.scheduler.clock = &clock_;
    options.watchdogPeriod = 50ms;
    options.lineDefaults = [this] {
      if (onStarting) onStarting();
      return services::LineDefaults{1, 30, 1, 1};
    };
    driver_ = services::NewModbusDriver(std::move(options));
  }

  // A libmodbus slave answering as `id` on the far end of the line at Line().
  void Serve(int id) {
    ASSERT_TRUE(pty_.ok());
    slave_ = std::make_unique<testsupport::ModbusSlave>(pty_.b(), id);
    ASSERT_TRUE(slave_->ok());
  }
  const std::string& Line() const { return pty_.a(); }

  // Moves the clock to t0 + `s` seconds and waits until every run that fell due has ended.
  void Tick(int s) {
    const cron::TimePoint t = kT0 + std::chrono::seconds(s);
    clock_.Set(t);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          auto waiting = clock_.WaitingFor();
          if (!waiting || *waiting <= t) return false;
          const auto stats = driver_->GetStats();
          return stats.scheduler.pending == 0 && stats.pendingRuns == 0;
        },
        10s))
        << "runs due at t0+" << s << "s did not end";
  }

  // Moves the clock to t0 + `s` seconds and waits until the timer has dispatched what fell due.
  void Advance(int s) {
    const cron::TimePoint t = kT0 + std::chrono::seconds(s);
    clock_.Set(t);
    ASSERT_TRUE(testsupport::wait_until([&] { auto w = clock_.WaitingFor(); return w && *w > t; }, 10s));
  }

  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }

  // Runs inside every Start while it builds the new tables (set before the driver starts).
  std::function<void()> onStarting;

  FakeApp app_;
  crontest::FakeClock clock_{kT0 + 300ms};
  testsupport::PtyPair pty_;
  std::unique_ptr<testsupport::ModbusSlave> slave_;
  std::unique_ptr<services::ModbusDriver> driver_;  // last: stopped before the rest goes
};

}  // namespace modbustest
