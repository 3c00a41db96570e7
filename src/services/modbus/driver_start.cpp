#include "services/modbus/driver_start.h"

namespace services {

DriverStart::DriverStart(CompletedDevices tables) : tables_(std::move(tables)) {
  for (const auto& [path, config] : tables_.Ports) lines_.emplace(path, std::make_unique<LineWorker>(path));
}

DriverStart::~DriverStart() { StopLines(); }

void DriverStart::DropTags(const std::string& id) {
  if (auto it = tables_.Devices.find(id); it != tables_.Devices.end()) {
    std::vector<models::Tag>().swap(it->second.DeviceConfig.Tags);
  }
}

LineWorker* DriverStart::Line(const std::string& path) const {
  auto it = lines_.find(path);
  return it == lines_.end() ? nullptr : it->second.get();
}

void DriverStart::StopLines() {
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
  std::lock_guard lock(mu_);
  if (retired_) return Lease();
  ++leases_;
  return Lease(this);
}

DriverStart::Lease::~Lease() {
  if (start_ == nullptr) return;
  std::lock_guard lock(start_->mu_);
  // Only Retire waits for the last lease; the watchdog waiting for cancellation on the same
  // condition must not be woken by every job that ends.
  if (--start_->leases_ == 0 && start_->retired_) start_->cv_.notify_all();
}

void DriverStart::Retire() {
  std::unique_lock lock(mu_);
  retired_ = true;
  cv_.wait(lock, [&] { return leases_ == 0; });
}

}  // namespace services
