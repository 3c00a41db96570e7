#pragma once
// An MQTT subscriber for tests that check what reached a broker: a mosquitto_sub child process, so it
// shares nothing with the client under test.
//
//   testsupport::MqttSubscriber sub(broker, "data/#");        // returns once subscribed
//   ... publish ...
//   auto got = sub.wait_for(1, std::chrono::seconds(5));       // [{topic, payload}, ...]

#include "support/mosquitto.h"
#include "support/process.h"

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class MqttSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    double received = 0;  // when the subscriber got it: Unix time in seconds (to the nanosecond)
  };

  // Subscribes to `filter` on the broker (with `credentials` when given); returns once the
  // subscription is in place (ready() tells whether that happened in time).
  MqttSubscriber(const Mosquitto& broker, const std::string& filter, const Mosquitto::Credentials& credentials = {});

  bool ready() const { return ready_; }
  // Waits until at least `count` messages have arrived (or `timeout` passed); returns all so far, in
  // arrival order.
  std::vector<Message> wait_for(std::size_t count, std::chrono::milliseconds timeout);
  // Messages so far.
  std::vector<Message> messages();
  // Messages since the previous call (the first call: since the start), read from where the
  // previous one stopped: for a caller that watches a long flow.
  std::vector<Message> next();

 private:
  TempDir dir_;
  std::string probeTopic_;
  Process process_;
  bool ready_ = false;
  std::size_t taken_ = 0;  // bytes of the output that next() has parsed
};

}  // namespace testsupport
