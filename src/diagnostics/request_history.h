#pragma once
// The last ten minutes of a line's requests, for the status page's plots: 60 slots of 10 s on
// the monotonic clock, each with the time spent in requests, their count, total and longest
// duration. 60 x 32 bytes, allocated once with the line's counters. Not thread-safe: the owner's
// lock guards it (Counters::mu_, taken once per request anyway for the busy window).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace diagnostics {

// Calls `f(slot, part)` for each slot of length `slot` that the span [begin, end) touches, with
// the part of the span inside it: a span across slots is split between them.
template <class Clock, class F>
void ForEachSlot(typename Clock::time_point begin, typename Clock::time_point end, std::chrono::nanoseconds slot,
                 F&& f) {
  while (begin < end) {
    const std::int64_t id = begin.time_since_epoch() / slot;
    const auto upto = std::min(end, typename Clock::time_point(slot * (id + 1)));
    f(id, std::chrono::duration_cast<std::chrono::nanoseconds>(upto - begin));
    begin = upto;
  }
}

class RequestHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kSlots = 60;
  static constexpr std::chrono::seconds kSlotLength{10};

  struct Slot {
    double busyShare = 0;                 // 0 to 1 of the slot (of its elapsed part, for the current one)
    std::optional<double> meanLatencyMs;  // empty: no request ended in the slot
    std::optional<double> maxLatencyMs;
  };
  // The slots of the window ending with the one that holds `now`, oldest first; empty before the
  // first request (a line that did exist but sent nothing shows 0 busy and no latency).
  using Window = std::array<std::optional<Slot>, kSlots>;

  // One request of `took` that ended at `end`: its time is split over the slots it spans, its
  // duration counts in the slot it ended in.
  void Add(std::chrono::nanoseconds took, Clock::time_point end);

  Window Read(Clock::time_point now) const;

 private:
  struct Raw {
    std::int64_t id = -1;  // the slot number held; -1: none
    std::uint64_t busyNs = 0;
    std::uint64_t latencyNs = 0;  // total of the requests that ended in it
    std::uint32_t count = 0;
    std::uint32_t maxUs = 0;      // the longest of them, microseconds
  };
  Raw& slot(std::int64_t id);

  std::array<Raw, kSlots> slots_{};
  std::int64_t first_ = -1;  // the slot of the first request; -1: none yet
};

}  // namespace diagnostics
