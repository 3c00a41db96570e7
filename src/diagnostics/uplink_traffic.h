#pragma once
// What the uplink puts on the broker connection: bytes and messages sent by kind, bytes received,
// and the bytes sent in the last minute. Counted where the clients write (the MQTT client per
// packet, as the bytes reach the socket; the AMQP link per publish), with relaxed atomics; read by
// the diagnostics listener, which tolerates a slightly stale view.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace diagnostics {

enum class Traffic : std::uint8_t {
  kPoints,    // data publishes
  kRecords,   // platform log records
  kPings,     // PINGREQ
  kAcks,      // acknowledgements of what the broker sent (PUBACK)
  kConnects,  // CONNECT, one per connection made or tried
  kOther,     // SUBSCRIBE, DISCONNECT
};
inline constexpr std::size_t kTrafficKinds = 6;

// "points", "records", "pings", "acks", "connects", "other".
const char* TrafficName(Traffic kind);

class UplinkTraffic {
 public:
  using Clock = std::chrono::steady_clock;
  // The rate is over this many whole seconds, the current one included.
  static constexpr std::int64_t kRateSeconds = 60;

  void AddSent(Traffic kind, std::uint64_t bytes, std::uint64_t messages = 1) {
    AddSent(kind, bytes, messages, Clock::now());
  }
  void AddSent(Traffic kind, std::uint64_t bytes, std::uint64_t messages, Clock::time_point now);
  void AddReceived(std::uint64_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }

  std::uint64_t Bytes(Traffic kind) const { return sent_[Index(kind)].bytes.load(std::memory_order_relaxed); }
  std::uint64_t Messages(Traffic kind) const {
    return sent_[Index(kind)].messages.load(std::memory_order_relaxed);
  }
  // Every kind together.
  std::uint64_t BytesSent() const;
  std::uint64_t BytesReceived() const { return received_.load(std::memory_order_relaxed); }
  // Bytes sent in the last kRateSeconds up to `now`, per second.
  double BytesPerSecond(Clock::time_point now = Clock::now()) const;

 private:
  static std::size_t Index(Traffic kind) { return static_cast<std::size_t>(kind); }

  struct Tally {
    std::atomic<std::uint64_t> bytes{0};     // atomic
    std::atomic<std::uint64_t> messages{0};  // atomic
  };
  // One second of sent bytes: the second (steady clock) it counts, and its bytes. A slot is taken
  // over by the first writer of a new second; a byte counted by another writer in that instant may
  // be lost to the rate (never to the totals).
  struct Second {
    std::atomic<std::int64_t> second{-1};  // atomic
    std::atomic<std::uint64_t> bytes{0};   // atomic
  };

  std::array<Tally, kTrafficKinds> sent_;
  std::atomic<std::uint64_t> received_{0};  // atomic
  std::array<Second, kRateSeconds> seconds_;
};

}  // namespace diagnostics
