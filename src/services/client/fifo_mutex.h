#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace services {

// A mutual-exclusion lock handed out in arrival order (a ticket lock). std::mutex lets a releasing
// thread take the lock straight back, so a busy poller could keep a command waiting for a serial
// line indefinitely; here every waiter is served after those that came before it. Meets
// BasicLockable, so std::lock_guard works with it. Not recursive.
class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(guard, [&] { return now_serving_ == ticket; });
  }

  // Tickets handed out so far: the holder and the waiters since construction.
  std::uint64_t tickets_issued() {
    std::lock_guard guard(mu_);
    return next_ticket_;
  }

  void unlock() {
    {
      std::lock_guard guard(mu_);
      ++now_serving_;
    }
    // Every waiter wakes and checks its ticket; a line has few waiters.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;  // guarded by mu_
  std::uint64_t now_serving_ = 0;  // guarded by mu_
};

}  // namespace services
