#include "services/client/fifo_mutex.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace services {
namespace {

// Waiters get the lock in the order they asked for it, even when the holder lets go while all
// of them are waiting (a plain mutex makes no such promise).
TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  FifoMutex lock;
  std::mutex order_mu;
  std::vector<int> order;
  lock.lock();
  std::vector<std::thread> waiters;
  for (int id = 1; id <= 4; ++id) {
    waiters.emplace_back([&, id] {
      std::lock_guard guard(lock);
      std::lock_guard record(order_mu);
      order.push_back(id);
    });
    // The next waiter starts only once this one holds its ticket.
    ASSERT_TRUE(testsupport::wait_until([&] { return lock.tickets_issued() == static_cast<std::uint64_t>(id + 1); },
                                        std::chrono::seconds(5)));
  }
  lock.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace services
