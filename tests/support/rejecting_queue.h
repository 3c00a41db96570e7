#pragma once
// A queue on a real RabbitMQ that refuses publishes when full, for tests of publisher confirms:
//
//   testsupport::RejectingQueue queue(broker, "q", "data.#", 50);   // bound to the exchange "data"
//   queue.Pause(true);    // nothing is read: after 50 messages the broker answers basic.nack
//   queue.Pause(false);   // read again (basic.get), each body handed to the reader's callback
//
// It holds at most `maxLength` messages (x-max-length) and overflows by rejecting publishes
// (x-overflow: reject-publish). Declared on a connection of its own (its topic exchange, "data" by
// default, declared too), read by a thread of its own; deleted when the object goes. With
// maxLength 0 it takes nothing: every publish routed to it is refused.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

class RabbitMq;

class RejectingQueue {
 public:
  // Called on the reading thread with each body read.
  using Reader = std::function<void(const std::string& body)>;

  // Reads only when `reader` is set. Bound to `exchange` (declared unless it is a predeclared "amq." one).
  RejectingQueue(RabbitMq& broker, const std::string& name, const std::string& binding, int maxLength,
                 Reader reader = nullptr, const std::string& exchange = "data");
  ~RejectingQueue();
  RejectingQueue(const RejectingQueue&) = delete;
  RejectingQueue& operator=(const RejectingQueue&) = delete;

  // Empty when the queue was declared and bound.
  const std::string& error() const { return error_; }
  void Pause(bool on) { paused_ = on; }

 private:
  void read();

  const std::string name_;
  Reader reader_;
  std::string error_;
  void* connection_ = nullptr;  // the client library's connection state
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace testsupport
