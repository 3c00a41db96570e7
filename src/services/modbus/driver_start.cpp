/*
 * Makes one line worker per port-table path, stops them in two passes, and counts poll jobs'
 * leases in one atomic word whose top bit marks retirement. Retire waits only for leases counted
 * before it set that bit and refuses every later Acquire.
 */
#include "services/modbus/driver_start.h"

namespace services {

DriverStart::DriverStart(CompletedDevices tables, int probeShare) : tables_(std::move(tables)) {
  for (const auto& [path, config] : tables_.Ports) lines_.emplace(path, std::make_unique<LineWorker>(path, probeShare));
}

DriverStart::~DriverStart() { StopLines(); }

LineWorker* DriverStart::Line(const std::string& path) const {
  auto it = lines_.find(path);
  return it == lines_.end() ? nullptr : it->second.get();
}

void DriverStart::StopLines() {
  // All workers are told to stop before any is joined, so the lines wind down together instead of
  // one after another.
  for (auto& [path, line] : lines_) line->BeginStop();
  for (auto& [path, line] : lines_) line->Stop();
}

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
  // A refused Acquire has still been counted, so it hands its count back at once.
  if ((leases_.fetch_add(1) & kRetired) != 0) {
    returnLease();
    return Lease();
  }
  return Lease(this);
}

DriverStart::Lease::~Lease() {
  if (start_ != nullptr) start_->returnLease();
}

void DriverStart::returnLease() {
  // Only Retire waits for the last lease; the watchdog waiting for cancellation on the same
  // condition must not be woken by every job that ends.
  if (leases_.fetch_sub(1) == (kRetired | 1)) {
    const std::lock_guard lock(mu_);
    drained_ = true;
    cv_.notify_all();
  }
}

void DriverStart::Retire() {
  // With no lease out it returns without waiting. With two out, the count goes 2, 1, 0, and the
  // return that finds kRetired|1 sets drained_.
  if ((leases_.fetch_or(kRetired) & ~kRetired) == 0) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return drained_; });
}

}  // namespace services
