#pragma once
// The process's connection to the AMQP 0-9-1 broker (PLAIN login, heartbeat 10 s, locale en_US).
//
// The client library is not thread-safe and services heartbeats only inside its own calls: one lock
// guards the connection, and a pump thread services it about every second so that an idle
// connection stays alive. It also answers the broker's channel.close (after, for example, a publish
// to a missing exchange) with close-ok, and dispatches consumer deliveries.
//
// There is no reconnect: once the connection is lost, every Send and Message fails at the channel
// open with "打开Channel错误,<reason>".

#include "utils/result.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rabbit {

// Receives a delivery's routing key and body. Called on the pump thread, one delivery at a time.
using DeliveryHandler = std::function<void(const std::string& routingKey, const std::string& body)>;

struct Timing {
  std::chrono::milliseconds connect{10000};  // TCP connect and login
  std::chrono::milliseconds rpc{10000};      // every request that waits for the broker's answer
  std::chrono::milliseconds pump{1000};      // idle service interval
  int heartbeat = 10;                        // seconds, offered to the broker at login
};

class Amqp {
 public:
  struct Connection;  // the client library's state, private to the implementation

  // Use NewAmqp.
  Amqp(std::unique_ptr<Connection> connection, Timing timing);
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Opens a channel, publishes `data` (content type text/plain, transient) to `exchange` with
  // `routerKey`, closes the channel. A publish to a missing exchange is not reported here: the broker
  // answers it on the channel, after the fact. Failure to open the channel: "打开Channel错误,<reason>".
  utils::Status Send(const std::string& exchange, const std::string& routerKey, std::string_view data);

  // Declares `queue` (durable, auto-delete; empty: broker-named) and the topic exchange `exchange`
  // (durable), binds them with `routingKey`, and consumes with auto-acknowledge, prefetch 1.
  utils::Status Message(const std::string& exchange, const std::string& routingKey, const std::string& queue,
                        DeliveryHandler handler);

  // Closes the connection unless it is closed already; a failure is logged on the process-wide logger
  // ("关闭Amqp连接错误 <reason>"), not returned.
  void Close();
  bool IsClosed();

  // Channels open at this moment (a consumer holds one; Send's is closed again on return).
  int OpenChannels();

 private:
  struct Delivery {
    std::uint16_t channel;
    std::string routingKey;
    std::string body;
  };

  void pumpLoop();
  // Reads whatever the broker has sent without blocking: heartbeats, channel and connection closes,
  // deliveries (queued for dispatch). Caller holds mutex_.
  void serviceLocked();
  // Marks the connection lost with `reason`. Caller holds mutex_.
  void lostLocked(std::string reason);
  // Opens a fresh channel number for one operation. Caller holds mutex_.
  utils::Result<std::uint16_t> openChannelLocked();
  void closeChannelLocked(std::uint16_t channel);
  void dispatch(std::vector<Delivery> deliveries);

  const Timing timing_;

  std::mutex mutex_;                        // guards everything below but the pump thread handle
  std::unique_ptr<Connection> connection_;  // the client library's connection
  bool closed_ = false;
  std::string closeReason_;
  std::uint16_t sendChannel_ = 1;           // Send reuses one number: at most one Send channel is open
  std::uint16_t nextConsumerChannel_ = 2;
  std::map<std::uint16_t, DeliveryHandler> consumers_;  // by channel
  std::vector<Delivery> pending_;           // read under the lock, dispatched outside it
  int openChannels_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;            // with mutex_: ends the pump's wait early on stop

  std::thread pump_;
};

// Connects and logs in. Host, port, user name and password go to the client separately, so any
// password works; no error text carries the password. An empty `vhost` is "/".
// Failure: "创建Amqp连接错误,<reason>".
utils::Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, const std::string& vhost,
                                             Timing timing = {});

}  // namespace rabbit
