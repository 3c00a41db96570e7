#pragma once
// The time sources of the scheduler: the system's clocks in production, a hand-driven clock in
// tests. Due times and waits run on the monotonic clock, which no one sets; the wall clock only
// says where its whole seconds fall, so that runs land on them.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cron {

using TimePoint = std::chrono::system_clock::time_point;  // the wall clock
using Instant = std::chrono::steady_clock::time_point;    // the monotonic clock

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: may step (NTP, an operator) by any amount either way.
  virtual TimePoint Now() const = 0;
  // The monotonic clock: never steps.
  virtual Instant Monotonic() const = 0;
  // Blocks on `cv` (whose mutex `lock` holds) until `deadline` by the monotonic clock, a
  // notification, or a spurious wake-up; the caller re-checks its state after every return.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline) = 0;
};

// The system's clocks.
Clock& SystemClock();

}  // namespace cron
