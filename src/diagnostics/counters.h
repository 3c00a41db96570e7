#pragma once
// Counters of one serial line or one device. Updated from the line workers and poll jobs with
// relaxed atomics (no lock on the hot path, except the small locks named below, taken only on a
// failure or once per request for the busy window); read by the diagnostics listener, which
// tolerates a slightly stale view.

#include "diagnostics/request_history.h"
#include "utils/result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace diagnostics {

// What a device's requests say about it: unknown before its first request, online while it
// answers, offline after the configured run of failures (see services::DeviceHealth).
enum class Health : int { kUnknown = -1, kOffline = 0, kOnline = 1 };

class Counters {
 public:
  using Clock = std::chrono::steady_clock;
  // Upper bounds of the request-latency histogram, seconds (the last bucket is +Inf).
  static constexpr std::array<double, 11> kLatencyBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1.0,  2.5,   5.0,  10.0};
  // The busy fraction is measured over this window, in kBusySlots slots.
  static constexpr std::chrono::seconds kBusyWindow{60};
  static constexpr int kBusySlots = 6;

  // With `keepHistory` (a line's counters), the last ten minutes of requests are kept as well, for
  // the status page's plots (about 2 KB).
  explicit Counters(bool keepHistory = false);

  // A poll run (device) or a poll request (line) was made.
  void AddPoll() { polls_.fetch_add(1, std::memory_order_relaxed); }
  // A Modbus request failed (time-out, exception reply, CRC, closed line...).
  void AddFailedRequest() { failed_requests_.fetch_add(1, std::memory_order_relaxed); }
  // A failed request by its cause: counts it in FailedRequests too. `code` is the exception code.
  void AddFailure(const utils::Error& error);
  // Duration of the most recent request, success or not.
  void SetLastLatency(std::chrono::nanoseconds d) {
    last_latency_us_.store(std::chrono::duration_cast<std::chrono::microseconds>(d).count(),
                           std::memory_order_relaxed);
  }
  // Publishing a point of this device (or a device on this line) failed.
  void AddPublishError() { publish_errors_.fetch_add(1, std::memory_order_relaxed); }
  // A run fell due while the previous run of the device was still going, and was skipped.
  void AddSkippedRun() { skipped_runs_.fetch_add(1, std::memory_order_relaxed); }
  // A poll's point was held back: report by exception found no value beyond its deadband.
  void AddSuppressedPoint() { suppressed_points_.fetch_add(1, std::memory_order_relaxed); }
  void SetHealth(Health h) { health_.store(static_cast<int>(h), std::memory_order_relaxed); }
  // The text of the latest failed request and when it happened (wall clock).
  void SetLastError(std::string text);
  // One request of `took` that ended at `end`: the latency histogram, the busy total and window.
  void ObserveRequest(std::chrono::nanoseconds took, Clock::time_point end = Clock::now());
  // That request was the probe of an offline device (observed as a request too). A line's probes
  // are few a minute (its probe share bounds them): each is kept for a minute, so the share below
  // is exact rather than by slots.
  void ObserveProbe(std::chrono::nanoseconds took, Clock::time_point end = Clock::now());

  std::uint64_t Polls() const { return polls_.load(std::memory_order_relaxed); }
  std::uint64_t FailedRequests() const { return failed_requests_.load(std::memory_order_relaxed); }
  // Microseconds; -1 until the first request.
  std::int64_t LastLatencyMicros() const { return last_latency_us_.load(std::memory_order_relaxed); }
  std::uint64_t PublishErrors() const { return publish_errors_.load(std::memory_order_relaxed); }
  std::uint64_t SkippedRuns() const { return skipped_runs_.load(std::memory_order_relaxed); }
  std::uint64_t SuppressedPoints() const { return suppressed_points_.load(std::memory_order_relaxed); }
  Health GetHealth() const { return static_cast<Health>(health_.load(std::memory_order_relaxed)); }
  // Failed requests of one kind (kException: all codes together).
  std::uint64_t Failures(utils::ErrorKind kind) const {
    return failures_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
  }
  // Exception replies by code, ascending.
  std::vector<std::pair<int, std::uint64_t>> ExceptionCodes() const;
  struct LastError {
    std::string text;          // empty: no failure yet
    std::int64_t unixMillis = 0;
  };
  LastError GetLastError() const;
  // Requests observed, their total duration, and the count at or below each latency bound.
  std::uint64_t Requests() const { return requests_.load(std::memory_order_relaxed); }
  double BusySeconds() const { return static_cast<double>(busy_ns_.load(std::memory_order_relaxed)) / 1e9; }
  std::uint64_t LatencyBucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  // Share of the last kBusyWindow spent in requests (0 to 1).
  double BusyFraction(Clock::time_point now = Clock::now()) const;
  // Time spent probing offline devices, and its share of exactly the last kBusyWindow (0 to 1).
  double ProbeSeconds() const { return static_cast<double>(probe_ns_.load(std::memory_order_relaxed)) / 1e9; }
  double ProbeFraction(Clock::time_point now = Clock::now()) const;
  // The last ten minutes up to `now`; empty without `keepHistory`.
  std::optional<RequestHistory::Window> History(Clock::time_point now = Clock::now()) const;

 private:
  static constexpr std::size_t kKinds = 5;  // utils::ErrorKind values

  // Nanoseconds per slot of kBusyWindow / kBusySlots, and the slot number each belongs to.
  struct Window {
    std::array<std::uint64_t, kBusySlots> ns{};
    std::array<std::int64_t, kBusySlots> id{};
    // A span over several slots is split between them, so the window sees only its part.
    void Add(Clock::time_point begin, Clock::time_point end);
    double Fraction(Clock::time_point now) const;
  };

  std::atomic<std::uint64_t> polls_{0};            // atomic
  std::atomic<std::uint64_t> failed_requests_{0};  // atomic
  std::atomic<std::int64_t> last_latency_us_{-1};  // atomic
  std::atomic<std::uint64_t> publish_errors_{0};   // atomic
  std::atomic<std::uint64_t> skipped_runs_{0};     // atomic
  std::atomic<std::uint64_t> suppressed_points_{0};  // atomic
  std::atomic<int> health_{static_cast<int>(Health::kUnknown)};  // atomic
  std::array<std::atomic<std::uint64_t>, kKinds> failures_{};    // atomic, by ErrorKind
  std::atomic<std::uint64_t> requests_{0};                       // atomic
  std::atomic<std::uint64_t> busy_ns_{0};                        // atomic
  std::atomic<std::uint64_t> probe_ns_{0};                       // atomic
  std::array<std::atomic<std::uint64_t>, kLatencyBounds.size()> buckets_{};  // atomic, not cumulative

  mutable std::mutex mu_;
  std::map<int, std::uint64_t> exception_codes_;  // guarded by mu_
  LastError last_error_;                          // guarded by mu_
  Window busy_window_;  // guarded by mu_: time in requests
  // guarded by mu_: the probes that ended within the last kBusyWindow (begin, end), oldest first;
  // at most kProbesKept (beyond, the oldest go: a share of probes that short is no concern).
  static constexpr std::size_t kProbesKept = 1024;
  std::deque<std::pair<Clock::time_point, Clock::time_point>> probes_;
  const std::unique_ptr<RequestHistory> history_;         // set at construction; its contents guarded by mu_
};

}  // namespace diagnostics
