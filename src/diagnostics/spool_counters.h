#pragma once
// Counters of the store-and-forward spool. Updated by the spool with relaxed atomics; read by the
// diagnostics listener, which tolerates a slightly stale view.

#include <atomic>
#include <cstdint>

namespace diagnostics {

class SpoolCounters {
 public:
  void AddSpooled(std::uint64_t n) { spooled_.fetch_add(n, std::memory_order_relaxed); }
  void AddReplayed(std::uint64_t n) { replayed_.fetch_add(n, std::memory_order_relaxed); }
  void AddDropped(std::uint64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }
  void AddRefused(std::uint64_t n) { refused_.fetch_add(n, std::memory_order_relaxed); }
  // What the spool holds now (on disk and not yet written).
  void SetHeld(std::uint64_t points, std::uint64_t bytes) {
    held_points_.store(points, std::memory_order_relaxed);
    held_bytes_.store(bytes, std::memory_order_relaxed);
  }
  // Whether the spool is on disk (false: its folder cannot be used, points wait in memory).
  void SetAvailable(bool on) { available_.store(on, std::memory_order_relaxed); }

  // Points that went into the spool instead of out.
  std::uint64_t Spooled() const { return spooled_.load(std::memory_order_relaxed); }
  // Points published from the spool.
  std::uint64_t Replayed() const { return replayed_.load(std::memory_order_relaxed); }
  // Oldest points given up because the spool was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Points taken out of the spool because the broker kept refusing them while the link was up.
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  std::uint64_t HeldPoints() const { return held_points_.load(std::memory_order_relaxed); }
  std::uint64_t HeldBytes() const { return held_bytes_.load(std::memory_order_relaxed); }
  bool Available() const { return available_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> spooled_{0};       // atomic
  std::atomic<std::uint64_t> replayed_{0};      // atomic
  std::atomic<std::uint64_t> dropped_{0};       // atomic
  std::atomic<std::uint64_t> refused_{0};       // atomic
  std::atomic<std::uint64_t> held_points_{0};   // atomic
  std::atomic<std::uint64_t> held_bytes_{0};    // atomic
  std::atomic<bool> available_{true};           // atomic
};

}  // namespace diagnostics
