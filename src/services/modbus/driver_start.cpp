#include "services/modbus/driver_start.h"

namespace services {

void DriverStart::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool DriverStart::WaitCancelled(std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, period, [&] { return cancelled_; });
  return cancelled_;
}

DriverStart::Lease DriverStart::Acquire() {
  std::lock_guard lock(mu_);
  if (retired_.load(std::memory_order_relaxed)) return Lease();
  ++leases_;
  return Lease(this);
}

DriverStart::Lease::~Lease() {
  if (start_ == nullptr) return;
  std::lock_guard lock(start_->mu_);
  if (--start_->leases_ == 0) start_->cv_.notify_all();
}

void DriverStart::Retire() {
  std::unique_lock lock(mu_);
  retired_.store(true, std::memory_order_release);
  cv_.wait(lock, [&] { return leases_ == 0; });
}

}  // namespace services
