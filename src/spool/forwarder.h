#pragma once
// Store-and-forward in front of a publishing function: a point that cannot go out is kept in the
// Store, and a replay thread publishes what the store holds, oldest first, as soon as publishing
// works again.
//
// Order per device: while a device has points in the store, its new points go in behind them instead
// of out, so they reach the broker in the order they were measured. Devices with nothing held
// publish directly; with an empty store that costs one atomic load per point, no disk I/O.
//
// A point that keeps failing while the link is up (the broker or the client refuses that one
// message, e.g. a routing key beyond the protocol's limit) would hold every device behind it for
// good: after `Timing::refuseAfter` such failures in a row it is taken out, logged with its payload
// and counted as refused. Failures while the link is down never count towards that.
//
// Thread-safe: Send from any number of tasks (one task per device, as the poll jobs are).

#include "spool/store.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace spool {

class Forwarder {
 public:
  // Publishes `payload` to `target` (an MQTT topic or AMQP routing key), waiting a bounded time.
  using Publish = std::function<utils::Status(const std::string& target, std::string_view payload)>;
  // Whether the connection to the broker is up now. Null: never known up, so nothing is refused.
  using LinkUp = std::function<bool()>;

  struct Timing {
    std::chrono::milliseconds retry{1000};  // wait after a failed replay before probing again
    std::size_t batch = 500;                // points read from the store per replay step
    int refuseAfter = 5;                    // failures of one point in a row, link up before and after
  };

  // The store and the publishing function must outlive the forwarder (or its Stop).
  Forwarder(Store& store, Publish publish, Timing timing, LinkUp linkUp = nullptr);
  Forwarder(Store& store, Publish publish) : Forwarder(store, std::move(publish), Timing{}) {}
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Publishes the point, or keeps it behind its device's held points. A failed publish keeps the
  // point too, and its error is returned for the caller to report; so is the replay's latest error
  // while replaying fails (the broker is still away), so that every point of the outage is reported
  // as before. A point kept behind while replaying works is a success.
  utils::Status Send(std::string_view device, const std::string& target, std::string payload, std::int64_t time);

  // Whether the replay's latest publish failed (the broker is still away). Never waits.
  bool ReplayFailing() const { return failing_.load(std::memory_order_relaxed); }

  // Ends replaying (waits for the step in progress). Idempotent; Send still keeps points afterwards.
  void Stop();

 private:
  void replayLoop();
  // Publishes up to `n` of the oldest points; false when a publish failed or the store could not be read.
  bool replayStep(std::size_t n);
  void poke();
  // Counts a failed replay of `r`; true when `r` is to be taken out as refused.
  bool refuses(const StoredRecord& r, bool upBefore);

  Store& store_;
  const Publish publish_;
  const Timing timing_;
  const LinkUp linkUp_;

  // The replay thread's own: the point whose publish failed last with the link up, and how often.
  std::int64_t stuckSeq_ = -1;
  int stuckFailures_ = 0;

  std::mutex mutex_;  // guards stopping_ and failure_; with wake_
  bool stopping_ = false;
  std::string failure_;                 // the replay's latest publish error
  std::atomic<bool> failing_{false};    // the replay's latest publish failed (written under mutex_)
  std::condition_variable wake_;  // points were kept, or stop

  std::thread replayer_;
};

}  // namespace spool
