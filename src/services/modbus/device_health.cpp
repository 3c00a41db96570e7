/*
 * Tracks one device's online state from request outcomes and schedules offline probes with a
 * doubling pause, all under one mutex. OnRequest counts failures in a row and goes offline at
 * offline_after_. While offline, each OnDue counts wait_ down and returns kProbe when it reaches
 * zero. ProbeGranted then sets the next pause, doubled up to max_backoff_ due times.
 */
#include "services/modbus/device_health.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace services {

std::optional<int> ParseProbeShare(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  int percent = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), percent);
  // Accepts 1 to 100 with an optional trailing '%' and surrounding spaces or tabs: " 50%" gives
  // 50, while "0", "" or "5x" give nothing.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || percent < 1 || percent > 100) {
    return std::nullopt;
  }
  return percent;
}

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
  wait_ = 0;  // due until granted
  return Due::kProbe;
}

void DeviceHealth::ProbeGranted() {
  std::lock_guard lock(mu_);
  if (state_ != diagnostics::Health::kOffline) return;
  // Counted by the due times after the probe: OnDue is not called while it is queued or going.
  wait_ = backoff_ = std::min(max_backoff_, backoff_ * 2);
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
  // An offline_after_ of 0 never takes the device offline; further failures while already offline
  // change nothing.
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
