#include "services/modbus/device_health.h"

#include <algorithm>

namespace services {

Evidence EvidenceOf(const utils::Error& failure) {
  switch (failure.kind) {
    case utils::ErrorKind::kException: return Evidence::kAnswered;
    case utils::ErrorKind::kTimeout:
    case utils::ErrorKind::kFrame:
    case utils::ErrorKind::kPort: return Evidence::kSilent;
    case utils::ErrorKind::kOther: break;
  }
  return Evidence::kNone;
}

DeviceHealth::DeviceHealth(const HealthSettings& settings, std::chrono::seconds interval)
    : offline_after_(std::max<std::int64_t>(0, settings.OfflineAfter)),
      max_backoff_(std::max<std::int64_t>(1, settings.ProbeMax.count() / std::max<std::int64_t>(1, interval.count()))) {}

DeviceHealth::Due DeviceHealth::OnDue() {
  std::lock_guard lock(mu_);
  if (state_ != diagnostics::Health::kOffline) return Due::kPoll;
  if (--wait_ > 0) return Due::kWait;
  // Probing now; should it fail, the next one comes twice as far away.
  wait_ = backoff_ = std::min(max_backoff_, backoff_ * 2);
  return Due::kProbe;
}

void DeviceHealth::OnDueWhileProbing() {
  std::lock_guard lock(mu_);
  if (state_ == diagnostics::Health::kOffline && wait_ > 1) --wait_;
}

DeviceHealth::Change DeviceHealth::OnRequest(bool answered) {
  std::lock_guard lock(mu_);
  if (answered) {
    failures_ = 0;
    const bool back = state_ == diagnostics::Health::kOffline;
    state_ = diagnostics::Health::kOnline;
    return back ? Change::kCameBack : Change::kNone;
  }
  ++failures_;
  if (offline_after_ == 0 || state_ == diagnostics::Health::kOffline || failures_ < offline_after_) {
    return Change::kNone;
  }
  state_ = diagnostics::Health::kOffline;
  // The first probe at the next due time; each failed probe doubles the pause (see OnDue).
  backoff_ = 1;
  wait_ = 1;
  return Change::kWentOffline;
}

void DeviceHealth::ProbeAtNextDue() {
  std::lock_guard lock(mu_);
  if (state_ != diagnostics::Health::kOffline) return;
  backoff_ = 1;
  wait_ = 1;
}

diagnostics::Health DeviceHealth::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::int64_t DeviceHealth::FailuresInARow() const {
  std::lock_guard lock(mu_);
  return failures_;
}

}  // namespace services
