/*
 * Counts uplink traffic per kind in relaxed atomic totals that only grow. A ring of per-second
 * byte slots, each stamped with its whole second since the clock's epoch, gives a rate over the
 * last kRateSeconds seconds. The first writer of a newer second claims its slot by
 * compare-exchange and restarts the slot's count.
 */
#include "diagnostics/uplink_traffic.h"

namespace diagnostics {
namespace {

std::int64_t WholeSecond(UplinkTraffic::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// kOther, and any value not listed, falls through to "other".
const char* TrafficName(Traffic kind) {
  switch (kind) {
    case Traffic::kPoints: return "points";
    case Traffic::kRecords: return "records";
    case Traffic::kPings: return "pings";
    case Traffic::kAcks: return "acks";
    case Traffic::kConnects: return "connects";
    case Traffic::kOther: break;
  }
  return "other";
}

void UplinkTraffic::AddSent(Traffic kind, std::uint64_t bytes, std::uint64_t messages, Clock::time_point now) {
  Tally& t = sent_[Index(kind)];
  t.bytes.fetch_add(bytes, std::memory_order_relaxed);
  t.messages.fetch_add(messages, std::memory_order_relaxed);
  const std::int64_t s = WholeSecond(now);
  Second& slot = seconds_[static_cast<std::size_t>(s % kRateSeconds)];
  std::int64_t seen = slot.second.load(std::memory_order_relaxed);
  if (seen != s) {
    if (seen > s) return;  // a writer late by a minute: too old for the rate
    // If another writer claimed this second first, seen now holds that second, and these bytes are
    // added below rather than overwriting its count.
    if (slot.second.compare_exchange_strong(seen, s, std::memory_order_relaxed)) {
      slot.bytes.store(bytes, std::memory_order_relaxed);
      return;
    }
  }
  slot.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::uint64_t UplinkTraffic::BytesSent() const {
  std::uint64_t total = 0;
  for (const Tally& t : sent_) total += t.bytes.load(std::memory_order_relaxed);
  return total;
}

double UplinkTraffic::BytesPerSecond(Clock::time_point now) const {
  const std::int64_t s = WholeSecond(now);
  std::uint64_t bytes = 0;
  for (const Second& slot : seconds_) {
    const std::int64_t at = slot.second.load(std::memory_order_relaxed);
    // Only slots stamped within the last kRateSeconds seconds count, and the sum is divided by the
    // whole span, so one busy second is spread across all of them.
    if (at <= s && at > s - kRateSeconds) bytes += slot.bytes.load(std::memory_order_relaxed);
  }
  return static_cast<double>(bytes) / static_cast<double>(kRateSeconds);
}

}  // namespace diagnostics
