#pragma once
// Store-and-forward in front of a publishing function: a point that cannot go out is kept in the
// Store, and a replay thread publishes what the store holds, oldest first, as soon as publishing
// works again.
//
// Order per device: while a device has points in the store, its new points go in behind them instead
// of out, so they reach the broker in the order they were measured. Devices with nothing held
// publish directly; with an empty store that costs one atomic load per point, no disk I/O.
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

  struct Timing {
    std::chrono::milliseconds retry{1000};  // wait after a failed replay before probing again
    std::size_t batch = 500;                // points read from the store per replay step
  };

  // The store and the publishing function must outlive the forwarder (or its Stop).
  Forwarder(Store& store, Publish publish, Timing timing);
  Forwarder(Store& store, Publish publish) : Forwarder(store, std::move(publish), Timing{}) {}
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Publishes the point, or keeps it behind its device's held points. A failed publish keeps the
  // point too, and its error is returned for the caller to report; so is the replay's latest error
  // while replaying fails (the broker is still away), so that every point of the outage is reported
  // as before. A point kept behind while replaying works is a success.
  utils::Status Send(std::string_view device, const std::string& target, std::string payload, std::int64_t time);

  // Ends replaying (waits for the step in progress). Idempotent; Send still keeps points afterwards.
  void Stop();

 private:
  void replayLoop();
  // Publishes up to `n` of the oldest points; false when a publish failed or the store could not be read.
  bool replayStep(std::size_t n);
  void poke();

  Store& store_;
  const Publish publish_;
  const Timing timing_;

  std::mutex mutex_;  // guards stopping_ and failure_; with wake_
  bool stopping_ = false;
  std::string failure_;                 // the replay's latest publish error
  std::atomic<bool> failing_{false};    // the replay's latest publish failed (written under mutex_)
  std::condition_variable wake_;  // points were kept, or stop

  std::thread replayer_;
};

}  // namespace spool
