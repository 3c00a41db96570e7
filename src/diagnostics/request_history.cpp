/*
 * Keeps a line's request timing in a ring of 60 ten-second slots, each chosen by slot number
 * modulo 60. Add spreads a request's busy time over the slots it spans through ForEachSlot, and
 * charges its duration, count and maximum to the slot it ended in. Read walks the 60 slot numbers
 * ending at `now` and turns the raw totals into shares and milliseconds. An entry whose stored id
 * differs from the wanted one holds data from an earlier lap of the ring.
 */
#include "diagnostics/request_history.h"

#include <algorithm>
#include <limits>

namespace diagnostics {

namespace {

constexpr std::chrono::nanoseconds kSlotNs = RequestHistory::kSlotLength;

// The slot number of a time: 25 s since the clock's epoch gives 25 / 10 = 2.
std::int64_t IdOf(RequestHistory::Clock::time_point t) { return t.time_since_epoch() / kSlotNs; }

}  // namespace

RequestHistory::Raw& RequestHistory::slot(std::int64_t id) {
  Raw& s = slots_[static_cast<std::size_t>(id % kSlots)];
  // An entry still holding a slot 60 or more numbers back is reset before anything is added to it.
  if (s.id != id) s = Raw{id};
  return s;
}

void RequestHistory::Add(std::chrono::nanoseconds took, Clock::time_point end) {
  // A negative duration becomes zero, so `begin` equals `end` and ForEachSlot adds no busy time.
  took = std::max(took, std::chrono::nanoseconds(0));
  const Clock::time_point begin = end - took;
  // Read shows no slot before this one, so the time before the first request stays empty rather
  // than zero.
  if (first_ < 0) first_ = IdOf(begin);
  ForEachSlot<Clock>(begin, end, kSlotNs, [&](std::int64_t id, std::chrono::nanoseconds part) {
    slot(id).busyNs += static_cast<std::uint64_t>(part.count());
  });
  Raw& last = slot(IdOf(end));
  last.latencyNs += static_cast<std::uint64_t>(took.count());
  ++last.count;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  last.maxUs = std::max(last.maxUs, static_cast<std::uint32_t>(
                                        std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max())));
}

RequestHistory::Window RequestHistory::Read(Clock::time_point now) const {
  Window out;
  if (first_ < 0) return out;
  const std::int64_t newest = IdOf(now);
  for (int k = 0; k < kSlots; ++k) {
    // k = 0 is the oldest slot, newest - 59, and k = 59 is the slot holding `now`.
    const std::int64_t id = newest - (kSlots - 1) + k;
    if (id < first_) continue;
    const Raw& raw = slots_[static_cast<std::size_t>(id % kSlots)];
    Slot s;
    if (raw.id == id) {
      // The current slot counts only its elapsed part.
      const auto length = id == newest ? now.time_since_epoch() - kSlotNs * id : kSlotNs;
      if (length.count() > 0) {
        s.busyShare = std::min(1.0, static_cast<double>(raw.busyNs) / static_cast<double>(length.count()));
      }
      if (raw.count > 0) {
        // For example, 3 requests totalling 45,000,000 ns give 45e6 / 3 / 1e6 = 15 ms.
        s.meanLatencyMs = static_cast<double>(raw.latencyNs) / raw.count / 1e6;
        s.maxLatencyMs = raw.maxUs / 1e3;
      }
    }
    // A slot from the first one on whose entry was overwritten still shows, with 0 busy and no
    // latency.
    out[static_cast<std::size_t>(k)] = s;
  }
  return out;
}

}  // namespace diagnostics
