#include "services/modbus/probe_budget.h"

#include <algorithm>

namespace services {

ProbeBudget::ProbeBudget(int sharePercent)
    : share_(std::clamp(sharePercent, 1, 100)),
      budget_(std::chrono::duration_cast<std::chrono::milliseconds>(kWindow) * share_ / 100),
      longest_(budget_ * 19 / 20) {}

std::optional<ProbeBudget::Ticket> ProbeBudget::Grant(Clock::time_point now, std::chrono::milliseconds wait) {
  const std::chrono::milliseconds d = wait > std::chrono::milliseconds::zero() ? std::min(wait, longest_) : longest_;
  std::lock_guard lock(mu_);
  prune(now);
  // The window that ends with the probe holds the most of it and of the probes before it.
  const Clock::time_point end = now + d;
  if (usedBetween(end - kWindow, end) + d > budget_) return std::nullopt;
  Ticket ticket{next_id_++, d};
  spans_.push_back({ticket.id, now, end});
  return ticket;
}

void ProbeBudget::Ran(const Ticket& ticket, Clock::time_point start, Clock::time_point end) {
  std::lock_guard lock(mu_);
  for (Span& s : spans_) {
    if (s.id != ticket.id) continue;
    s = {0, start, std::max(start, end)};
    return;
  }
}

void ProbeBudget::Release(const Ticket& ticket) {
  std::lock_guard lock(mu_);
  std::erase_if(spans_, [&](const Span& s) { return s.id == ticket.id; });
}

ProbeBudget::Clock::duration ProbeBudget::usedBetween(Clock::time_point from, Clock::time_point to) const {
  Clock::duration used{0};
  for (const Span& s : spans_) {
    const auto a = std::max(s.start, from);
    const auto b = std::min(s.end, to);
    if (b > a) used += b - a;
  }
  return used;
}

void ProbeBudget::prune(Clock::time_point now) {
  // A span that ended a window ago weighs on no window a new probe can fall in. Granted probes that
  // have not run are kept whatever their age: Ran or Release ends them.
  std::erase_if(spans_, [&](const Span& s) { return s.id == 0 && s.end <= now - kWindow; });
}

}  // namespace services
