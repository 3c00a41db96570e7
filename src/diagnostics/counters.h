#pragma once
// Counters of one serial line or one device. Updated from the poll jobs with relaxed atomics (no
// lock on the hot path); read by the diagnostics listener, which tolerates a slightly stale view.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace diagnostics {

class Counters {
 public:
  // A poll run (device) or a poll request (line) was made.
  void AddPoll() { polls_.fetch_add(1, std::memory_order_relaxed); }
  // A Modbus request failed (time-out, exception reply, CRC, closed line...).
  void AddFailedRequest() { failed_requests_.fetch_add(1, std::memory_order_relaxed); }
  // Duration of the most recent request, success or not.
  void SetLastLatency(std::chrono::nanoseconds d) {
    last_latency_us_.store(std::chrono::duration_cast<std::chrono::microseconds>(d).count(),
                           std::memory_order_relaxed);
  }
  // Publishing a point of this device (or a device on this line) failed.
  void AddPublishError() { publish_errors_.fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t Polls() const { return polls_.load(std::memory_order_relaxed); }
  std::uint64_t FailedRequests() const { return failed_requests_.load(std::memory_order_relaxed); }
  // Microseconds; -1 until the first request.
  std::int64_t LastLatencyMicros() const { return last_latency_us_.load(std::memory_order_relaxed); }
  std::uint64_t PublishErrors() const { return publish_errors_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> polls_{0};            // atomic
  std::atomic<std::uint64_t> failed_requests_{0};  // atomic
  std::atomic<std::int64_t> last_latency_us_{-1};  // atomic
  std::atomic<std::uint64_t> publish_errors_{0};   // atomic
};

}  // namespace diagnostics
