/*
 * Supplies the production Clock as one function-local static: wall time from system_clock,
 * monotonic time from steady_clock, and waits through condition_variable::wait_until on the steady
 * deadline.
 */
#include "cron/clock.h"

namespace cron {
namespace {

class SystemClocks final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  Instant Monotonic() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

Clock& SystemClock() {
  static SystemClocks clock;
  return clock;
}

}  // namespace cron
