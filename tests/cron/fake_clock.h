#pragma once
// A clock the test moves by hand. It also tells which deadline the scheduler's timer is waiting
// for, so a test knows the timer has handled every due run up to the current time.

#include "cron/clock.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace crontest {

class FakeClock final : public cron::Clock {
 public:
  explicit FakeClock(cron::TimePoint start) : now_(start) {}

  cron::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 cron::TimePoint deadline) override {
    {
      std::lock_guard guard(mu_);
      if (now_ >= deadline) return;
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

  void Set(cron::TimePoint t) {
    std::mutex* m = nullptr;
    std::condition_variable* cv = nullptr;
    {
      std::lock_guard lock(mu_);
      now_ = t;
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

  // The deadline the timer is blocked on, none while it is working.
  std::optional<cron::TimePoint> WaitingFor() const {
    std::lock_guard lock(mu_);
    return waiting_for_;
  }

 private:
  mutable std::mutex mu_;
  cron::TimePoint now_;                              // guarded by mu_
  std::mutex* waiter_mu_ = nullptr;                  // guarded by mu_
  std::condition_variable* waiter_cv_ = nullptr;     // guarded by mu_
  std::optional<cron::TimePoint> waiting_for_;       // guarded by mu_
};

}  // namespace crontest
