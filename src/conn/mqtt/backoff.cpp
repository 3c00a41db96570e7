/*
 * Reconnect pauses: the constructor clamps `first` to at least 1 ms and `longest` to at least
 * `first`, and Next draws a pause from the current step, then doubles it.
 */
#include "conn/mqtt/backoff.h"

#include <algorithm>

namespace mqtt {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint32_t seed)
    : first_(std::max(first, std::chrono::milliseconds(1))),
      longest_(std::max(longest, first_)),
      step_(first_),
      jitter_(seed) {}

std::chrono::milliseconds Backoff::Next() {
  const std::chrono::milliseconds half = step_ / 2;
  const std::chrono::milliseconds pause =
      half + std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, (step_ - half).count())(jitter_));
  step_ = std::min(step_ * 2, longest_);
  return pause;
}

}  // namespace mqtt
