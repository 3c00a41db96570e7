#pragma once
// The process's connection to the MQTT broker: fixed client settings (MQTT 3.1.1, clean session,
// keep-alive 60 s, connect time-out 20 s, automatic reconnect backing off up to 10 minutes) over the
// Paho C client in its threaded mode.
//
// Publishing runs on the caller's thread: a QoS 0 Send returns once the message is written to the
// socket, with no hand-off to another thread and no wake-up of one. The client's own thread reads
// from the socket (acknowledgements, keep-alive answers, subscribed messages); our supervisor
// thread reconnects after a loss and ends a publish that the broker has not taken within
// Timing::publish (a hung broker with a full socket buffer) by dropping the connection.
//
// Shared by every task: Send and Message may be called concurrently.

#include "conn/tls/tls_options.h"
#include "utils/result.h"

#include <MQTTClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mqtt {

class Mqtt;

// A message as received on a subscribed topic.
struct Message {
  std::string topic;
  std::string payload;
};

// Receives the client and the message exactly as delivered. Handlers run one at a time on the
// connection's delivery thread, in arrival order; they may call Send. At most 100 messages wait for
// them; beyond that the client's reading waits (up to a second each) until a handler takes one.
using MessageHandler = std::function<void(Mqtt& client, const Message& message)>;

// Deadlines of the blocking calls. A hung broker would otherwise keep a caller forever.
struct Timing {
  std::chrono::milliseconds connect{20000};  // one connection attempt
  std::chrono::milliseconds publish{10000};  // Send: until written (QoS 0) or acknowledged (QoS 1)
  std::chrono::milliseconds subscribe{10000};
  std::chrono::milliseconds quiesce{250};    // Close: time given to work in progress
  std::chrono::milliseconds reconnectFirst{1000};    // first pause between reconnect attempts,
  std::chrono::milliseconds reconnectLongest{600000};  // doubled up to this
};

class Mqtt {
 public:
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes `msg` on `topic` (not retained) and waits, at most Timing::publish: at QoS 0 until
  // the message is written to the socket, at QoS 1 until the broker has acknowledged it. Errors:
  // the client's ("MQTT error [-3]: Disconnected"), or "publish not completed within the time limit".
  utils::Status Send(const std::string& topic, std::string_view msg, int qos = 0);
  // Subscribes to the filter `topic` (at QoS 0 unless asked) and routes every matching message to
  // `handler`.
  utils::Status Message(const std::string& topic, MessageHandler handler, int qos = 0);
  // Disconnects, giving work in progress the quiesce time to finish; no reconnect afterwards.
  // Idempotent.
  void Close();

  bool IsConnected() const;
  const Timing& timing() const { return timing_; }

  // While a Gathering lives, the messages published (by any thread) stay together in the socket and
  // leave in as few TCP segments as they fit, when the last Gathering ends: a poll's point and its
  // two log records wake the broker once instead of three times. Each Send still returns once its
  // message is written to the socket; the kernel sends held bytes after 200 ms at the latest.
  // Gatherings may overlap, also across threads. Keep one only across publishes, never across a wait.
  class Gathering {
   public:
    explicit Gathering(Mqtt& owner) : owner_(&owner) { owner_->BeginGathering(); }
    ~Gathering() {
      if (owner_) owner_->EndGathering();
    }
    Gathering(Gathering&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;
    Gathering& operator=(Gathering&&) = delete;

   private:
    Mqtt* owner_;
  };
  Gathering Gather() { return Gathering(*this); }
  // A Gathering's two halves, for holders that cannot keep the guard; each Begin needs one End.
  void BeginGathering();
  void EndGathering();

 private:
  friend utils::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string&, std::int64_t, const std::string&,
                                                     const std::string&, Timing, const tls::Options&);
  Mqtt(std::string address, std::string username, std::string password, Timing timing, tls::Options tlsOptions);

  // One connection attempt with the fixed settings; the error names the client's reason.
  utils::Status connect();
  // The client's socket is not exposed: it is the stream socket to the broker's port that a
  // successful connect opened. Found after each connect, forgotten before the client closes it.
  void findSocket(const std::vector<unsigned long>& before);
  void forgetSocket();
  void supervise();
  void deliver();

  // Callbacks of the client, on its own thread; `context` is the Mqtt.
  static void onConnectionLost(void* context, char* cause);
  static int onMessage(void* context, char* topic, int topicLength, MQTTClient_message* message);
  static void onDelivered(void* context, MQTTClient_deliveryToken token);

  MQTTClient client_ = nullptr;  // the library serialises calls on it; created and destroyed by us
  bool created_ = false;
  const std::string address_;
  const std::string username_;
  const std::string password_;
  const Timing timing_;
  const tls::Options tls_;

  // Supervisor: reconnects and ends stuck publishes.
  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  bool lost_ = false;      // guarded by stateMutex_: the connection broke, reconnect
  bool closed_ = false;    // guarded by stateMutex_: Close called, stay down
  bool stopping_ = false;  // guarded by stateMutex_: the destructor runs
  std::atomic<int> sendsBusy_{0};            // Sends inside the client now
  std::atomic<std::uint64_t> sendsDone_{0};  // Sends that have left the client
  std::atomic<std::uint64_t> cutOffs_{0};    // connections dropped because a publish was stuck

  // QoS 1 acknowledgements not yet taken by their Send; guarded by ackMutex_.
  std::mutex ackMutex_;
  std::condition_variable ackCv_;
  std::set<MQTTClient_deliveryToken> acked_;
  std::set<MQTTClient_deliveryToken> abandoned_;  // Sends that gave up waiting

  // Subscribed messages waiting for their handlers (at most kInboundDepth); guarded by inboundMutex_.
  std::mutex inboundMutex_;
  std::condition_variable inboundCv_;  // a message arrived, or stop
  std::condition_variable roomCv_;     // a handler took a message, or stop
  std::deque<mqtt::Message> inbound_;
  bool inboundStop_ = false;  // guarded by inboundMutex_: the destructor ends delivery

  struct Route {
    std::string filter;
    MessageHandler handler;
  };
  std::mutex routesMutex_;  // guards routes_
  std::vector<Route> routes_;

  // Gathering: the client's socket (-1: unknown, nothing is held) and the socket held now.
  std::mutex gatherMutex_;
  int socket_ = -1;       // guarded by gatherMutex_
  int held_ = -1;         // guarded by gatherMutex_: TCP_CORK set on it
  int gatherings_ = 0;    // guarded by gatherMutex_: Gatherings alive

  std::thread supervisor_;  // started last in the constructor
  std::thread delivery_;
};

// Connects to tcp://host:port, or ssl://host:port when `tlsOptions.enabled` (the broker's certificate
// and name checked; a warning at every connect and reconnect with `insecure`). Failure:
// "消息队列连接错误,<the client's reason>", with the certificate check's reason after a failed TLS
// handshake; no retry here (reconnects apply only to a connection that was once up).
utils::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, Timing timing = {},
                                             const tls::Options& tlsOptions = {});

// MQTT topic filter matching: "+" one level, "#" the rest.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mqtt
