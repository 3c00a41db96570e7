#pragma once
// A clock the test moves by hand. Set moves the wall clock and the monotonic clock together, as
// time passing does; StepWall moves the wall clock alone, as NTP or an operator does. It also
// tells which deadline the scheduler's timer is waiting for, so a test knows the timer has handled
// every due run up to the current time.

#include "cron/clock.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace crontest {

class FakeClock final : public cron::Clock {
 public:
  // The monotonic clock starts at the same count as the wall clock.
  explicit FakeClock(cron::TimePoint start) : mono_(start.time_since_epoch()) {}

  cron::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return wallLocked(mono_);
  }

  cron::Instant Monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, cron::Instant deadline) override {
    {
      std::lock_guard guard(mu_);
      if (mono_ >= deadline) return;
      waiter_mu_ = lock.mutex();
      waiter_cv_ = &cv;
      waiting_for_ = deadline;
    }
    // The scheduler's mutex stays held until cv.wait releases it, and Set() notifies under that
    // mutex: no advance between the check above and the wait is lost.
    cv.wait(lock);
    std::lock_guard guard(mu_);
    waiting_for_.reset();
  }

  // Time passes until the wall clock reads `t`.
  void Set(cron::TimePoint t) {
    std::mutex* m = nullptr;
    std::condition_variable* cv = nullptr;
    {
      std::lock_guard lock(mu_);
      mono_ = cron::Instant((t - offset_).time_since_epoch());
      // The timer has not seen the new time yet: it counts as working until it waits again.
      waiting_for_.reset();
      m = waiter_mu_;
      cv = waiter_cv_;
    }
    if (m != nullptr) {
      std::lock_guard lock(*m);
      cv->notify_all();
    }
  }

  // The wall clock jumps by `by`; no time passes, and nothing is woken.
  void StepWall(cron::TimePoint::duration by) {
    std::lock_guard lock(mu_);
    offset_ += by;
  }

  // The deadline the timer is blocked on, read on the wall clock; none while it is working.
  std::optional<cron::TimePoint> WaitingFor() const {
    std::lock_guard lock(mu_);
    if (!waiting_for_) return std::nullopt;
    return wallLocked(*waiting_for_);
  }

 private:
  cron::TimePoint wallLocked(cron::Instant t) const { return cron::TimePoint(t.time_since_epoch()) + offset_; }

  mutable std::mutex mu_;
  cron::Instant mono_;                               // guarded by mu_
  cron::TimePoint::duration offset_{};               // guarded by mu_: wall minus monotonic
  std::mutex* waiter_mu_ = nullptr;                  // guarded by mu_
  std::condition_variable* waiter_cv_ = nullptr;     // guarded by mu_
  std::optional<cron::Instant> waiting_for_;         // guarded by mu_
};

}  // namespace crontest
