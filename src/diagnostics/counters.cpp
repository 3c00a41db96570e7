/*
 * Keeps the counters of a line or device: atomics hold the tallies and the latency histogram, and
 * one mutex guards the exception codes, the last error, the busy window, the probe list and the
 * history. ObserveRequest feeds the histogram, the busy total and a window of 10-second slots,
 * which BusyFraction reads back. ObserveProbe keeps exact probe spans, and ProbeFraction clips
 * them to the last minute.
 */
#include "diagnostics/counters.h"

#include <algorithm>

namespace diagnostics {
namespace {

// 60 s in 6 slots gives 10 s per slot. A slot's number counts such spans since the clock's epoch,
// so 123 s falls in slot 12.
constexpr auto kSlot = std::chrono::duration_cast<std::chrono::nanoseconds>(Counters::kBusyWindow) /
                       Counters::kBusySlots;

std::int64_t SlotOf(Counters::Clock::time_point t) { return t.time_since_epoch() / kSlot; }

}  // namespace

Counters::Counters(bool keepHistory)
    : history_(keepHistory ? std::make_unique<RequestHistory>() : nullptr) {}

void Counters::AddFailure(const utils::Error& error) {
  AddFailedRequest();
  // Indexed by the kind's value, so each ErrorKind must stay below kKinds.
  failures_[static_cast<std::size_t>(error.kind)].fetch_add(1, std::memory_order_relaxed);
  // Only exception replies take the lock, to count their code.
  if (error.kind != utils::ErrorKind::kException) return;
  std::lock_guard lock(mu_);
  ++exception_codes_[error.code];
}

void Counters::SetLastError(std::string text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard lock(mu_);
  last_error_.text = std::move(text);
  last_error_.unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

void Counters::ObserveRequest(std::chrono::nanoseconds took, Clock::time_point end) {
  // A negative duration counts as zero in the totals and the histogram.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count()));
  requests_.fetch_add(1, std::memory_order_relaxed);
  busy_ns_.fetch_add(ns, std::memory_order_relaxed);
  const double seconds = static_cast<double>(ns) / 1e9;
  // Only the first bound at or above the latency is incremented, so the buckets are not
  // cumulative. A request over 10 s lands in none, and the +Inf count is Requests minus the sum of
  // all buckets.
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    if (seconds <= kLatencyBounds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  std::lock_guard lock(mu_);
  busy_window_.Add(end - took, end);
  if (history_) history_->Add(took, end);
}

void Counters::ObserveProbe(std::chrono::nanoseconds took, Clock::time_point end) {
  if (took <= std::chrono::nanoseconds::zero()) return;
  probe_ns_.fetch_add(static_cast<std::uint64_t>(took.count()), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  // Drops probes that ended at or before the window's start. While 1024 are kept, it also drops
  // the oldest, so the new probe always fits.
  while (!probes_.empty() && (probes_.front().second <= end - kBusyWindow || probes_.size() >= kProbesKept)) {
    probes_.pop_front();
  }
  probes_.emplace_back(end - took, end);
}

double Counters::BusyFraction(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return busy_window_.Fraction(now);
}

double Counters::ProbeFraction(Clock::time_point now) const {
  Clock::duration used{0};
  std::lock_guard lock(mu_);
  for (const auto& [begin, end] : probes_) {
    // A probe counts only its overlap with the last kBusyWindow up to now.
    const auto a = std::max(begin, now - kBusyWindow);
    const auto b = std::min(end, now);
    if (b > a) used += b - a;
  }
  return std::min(1.0, std::chrono::duration<double>(used) / std::chrono::duration<double>(kBusyWindow));
}

void Counters::Window::Add(Clock::time_point begin, Clock::time_point end) {
  ForEachSlot<Clock>(begin, end, kSlot, [&](std::int64_t slot, std::chrono::nanoseconds part) {
    // Slots share a ring of six cells. A cell that still holds an older slot number is reset
    // before the new part is added.
    const std::size_t i = static_cast<std::size_t>(slot % kBusySlots);
    if (id[i] != slot) {
      id[i] = slot;
      ns[i] = 0;
    }
    ns[i] += static_cast<std::uint64_t>(part.count());
  });
}

double Counters::Window::Fraction(Clock::time_point now) const {
  const std::int64_t current = SlotOf(now);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kBusySlots); ++i) {
    // The current slot counts in part: the window is the last kBusyWindow up to now.
    if (id[i] > current - kBusySlots && id[i] <= current) sum += ns[i];
  }
  // Five whole slots plus the elapsed part of the current one. At 123 s, slots 7 to 12 count and
  // the window is 50 s + 3 s = 53 s.
  const auto window = kSlot * (kBusySlots - 1) + (now.time_since_epoch() - kSlot * current);
  return std::min(1.0, static_cast<double>(sum) / static_cast<double>(window.count()));
}

std::optional<RequestHistory::Window> Counters::History(Clock::time_point now) const {
  // Without history, returns empty without taking the lock.
  if (!history_) return std::nullopt;
  std::lock_guard lock(mu_);
  return history_->Read(now);
}

std::vector<std::pair<int, std::uint64_t>> Counters::ExceptionCodes() const {
  std::lock_guard lock(mu_);
  return {exception_codes_.begin(), exception_codes_.end()};
}

Counters::LastError Counters::GetLastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

}  // namespace diagnostics
