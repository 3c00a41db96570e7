#pragma once
// The time source of the scheduler: the wall clock in production, a hand-driven clock in tests.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cron {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on `cv` (whose mutex `lock` holds) until `deadline` by this clock, a notification, or a
  // spurious wake-up; the caller re-checks its state after every return.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

// The wall clock (runs fall on whole seconds of real time).
Clock& SystemClock();

}  // namespace cron
