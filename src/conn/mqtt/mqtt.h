#pragma once
// The process's connection to the MQTT broker: fixed client settings (MQTT 3.1.1, clean session,
// keep-alive 60 s, connect time-out 20 s, automatic reconnect backing off up to 10 minutes) and the
// client's completion tokens turned into blocking calls with a deadline.
//
// Shared by every task: Send and Publish may be called concurrently.

#include "conn/tls/tls_options.h"
#include "utils/result.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt {

class Mqtt;

// Receives the client and the message exactly as delivered. Handlers may run concurrently and out of
// arrival order; they must not wait on the client's tokens (they run on its delivery thread).
using MessageHandler = std::function<void(Mqtt& client, const ::mqtt::const_message_ptr& message)>;

// Deadlines of the blocking calls. A hung broker would otherwise keep a caller forever.
struct Timing {
  std::chrono::milliseconds connect{20000};  // one connection attempt
  std::chrono::milliseconds publish{10000};  // Send: until written (QoS 0) or acknowledged (QoS 1)
  std::chrono::milliseconds subscribe{10000};
  std::chrono::milliseconds quiesce{250};    // Close: time given to work in progress
};

class Mqtt {
 public:
  // Use NewMqtt.
  Mqtt(std::unique_ptr<::mqtt::async_client> client, Timing timing);
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes `msg` on `topic` (not retained) and waits, at most Timing::publish: at QoS 0 until the
  // client has sent it, at QoS 1 until the broker has acknowledged it. The client's error is returned
  // unchanged.
  utils::Status Send(const std::string& topic, std::string_view msg, int qos = 0);
  // Subscribes to the filter `topic` at QoS 0 and routes every matching message to `handler`.
  utils::Status Message(const std::string& topic, MessageHandler handler);
  // Disconnects, giving work in progress the quiesce time to finish. Idempotent.
  void Close();

  // The client's own operations.
  ::mqtt::delivery_token_ptr Publish(const std::string& topic, int qos, bool retained, std::string_view payload);
  bool IsConnected() const { return client_->is_connected(); }
  ::mqtt::async_client& Client() { return *client_; }
  const Timing& timing() const { return timing_; }

 private:
  void deliver(const ::mqtt::const_message_ptr& message);

  const std::unique_ptr<::mqtt::async_client> client_;
  const Timing timing_;

  struct Route {
    std::string filter;
    MessageHandler handler;
  };
  std::mutex routesMutex_;  // guards routes_
  std::vector<Route> routes_;
};

// Connects to tcp://host:port, or ssl://host:port when `tlsOptions.enabled` (the broker's certificate
// and name checked; a warning at every connect and reconnect with `insecure`). Failure:
// "消息队列连接错误,<the client's reason>", with the certificate check's reason after a failed TLS
// handshake; no retry here.
utils::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, Timing timing = {},
                                             const tls::Options& tlsOptions = {});

// MQTT topic filter matching: "+" one level, "#" the rest.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mqtt
