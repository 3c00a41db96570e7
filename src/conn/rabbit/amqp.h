#pragma once
// The process's connection to the AMQP 0-9-1 broker (PLAIN login, heartbeat 10 s, locale en_US).
//
// The client library is not thread-safe and services heartbeats only inside its own calls: one lock
// guards the connection, and a pump thread services it about every second so that an idle
// connection stays alive. It also answers the broker's channel.close (after, for example, a publish
// to a missing exchange) with close-ok, and dispatches consumer deliveries.
//
// Publishing: one channel per connection, opened at the first publish and put in confirm mode once
// (opened again after the broker closed it). A publish goes out without waiting; the broker later
// confirms it by its delivery tag (basic.ack, one tag or all up to it with `multiple`) or refuses it
// (basic.nack; a basic.return before its ack: no queue took it; a channel.close over it). Each
// publish is named by a ticket: the connection's life and the publish's place in it. When no
// confirmation has come within Timing::send of the oldest publish still waiting for one (or of the
// latest confirmation, when that came later: a broker working through a backlog still answers), the
// link has failed: the connection counts as lost (every publish of its life unconfirmed for good)
// and is made again.
//
// A lost connection comes back: the pump thread connects again after 1 s, doubling the wait after
// each failure up to 60 s (a send that works resets it), logs every failure ("创建Amqp连接错误,
// <reason>") and then declares the consumers again. With several broker nodes it moves on to the next
// node round the list at once, and waits only once a whole round has failed (the lost node counting
// as the round's first). Meanwhile every Send and Message fails at once at the channel open with
// "打开Channel错误,<reason>".
//
// No call blocks past its deadline (Timing::send): a broker under a resource alarm stops reading
// from the socket but keeps the connection; the pump thread then shuts the socket down under the
// stuck call, which fails, and the connection counts as lost. While the broker says the connection
// is blocked (connection.blocked), Send fails at once instead of writing into a socket nobody reads.

#include "conn/tls/tls_options.h"
#include "utils/host_list.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The client library's frame, for the private handlers below.
struct amqp_frame_t_;

namespace rabbit {

// Receives a delivery's routing key and body. Called on the pump thread, one delivery at a time.
using DeliveryHandler = std::function<void(const std::string& routingKey, const std::string& body)>;

struct Timing {
  std::chrono::milliseconds connect{10000};  // TCP connect and login
  std::chrono::milliseconds rpc{10000};      // every request that waits for the broker's answer
  std::chrono::milliseconds pump{1000};      // idle service interval
  // Send, Message and Close end within this (plus at most one pump interval, the watchdog's tick).
  std::chrono::milliseconds send{5000};
  std::chrono::milliseconds reconnectFirst{1000};  // the first wait after a loss, doubled per failure
  std::chrono::milliseconds reconnectMax{60000};   // ... up to this
  int heartbeat = 10;                        // seconds, offered to the broker at login
};

// Where and as whom to connect; kept for reconnecting.
struct Endpoint {
  std::vector<utils::HostPort> nodes;  // the broker's nodes, in the order they are tried
  std::string username;
  std::string password;
  std::string vhost;  // empty: "/"
  tls::Options tls;   // off: plain TCP
};

class Amqp {
 public:
  struct Connection;  // the client library's state, private to the implementation

  // The connection as this client knows it: up, lost with a reconnect pending, or closed for good.
  enum class State : std::uint8_t { kConnected, kReconnecting, kClosed };

  // Use NewAmqp. `connection` is to endpoint.nodes[node].
  Amqp(Endpoint endpoint, std::unique_ptr<Connection> connection, Timing timing, std::size_t node = 0);
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Names one publish: the connection's life it went out on (grows with every loss) and its place
  // among that life's publishes (from 1, across the channel's reopenings).
  struct Ticket {
    std::uint64_t session = 0;
    std::uint64_t seq = 0;
  };
  // A publish the broker refused after it was written, or one that was lost with a channel the broker
  // closed over an earlier publish (kind kPort: the message itself was not refused).
  struct Refusal {
    Ticket ticket;
    utils::Error error;
  };

  // Publishes `data` (content type text/plain, transient, mandatory) to `exchange` with `routerKey`
  // on the confirm channel, without waiting for the confirmation. Fails at once (kind kPort) without
  // a usable connection or while the broker blocks it: "打开Channel错误,<reason>"; a failed write
  // loses the connection (kPort).
  utils::Result<Ticket> Publish(const std::string& exchange, const std::string& routerKey, std::string_view data);
  // Reads what the broker has sent, without waiting, and returns the current life and the highest seq
  // up to which every publish of it is settled (confirmed, or refused: see TakeRefused). A life that
  // ended confirms nothing more.
  Ticket Confirmed();
  // The refusals settled since the last call, in the order published. The publisher takes them: they
  // are kept until then (at most one per publish waiting for confirmation, bounded).
  std::vector<Refusal> TakeRefused();
  // Publishes of the current life waiting for their confirmation.
  std::size_t Unconfirmed();
  // Publishes at most this many unconfirmed at once; Publish fails beyond (kind kPort).
  static constexpr std::size_t kMaxUnconfirmed = 65536;

  // Publish, then waits for that message's confirmation within Timing::send. Success means the broker
  // took the message (basic.ack). An explicit refusal is an error of kind kOther: basic.nack, the
  // message returned because no queue took it ("publish returned by the broker, (312): NO_ROUTE"), or
  // the channel closed over it (a missing exchange). No confirmation in time is a fault of the link,
  // kind kTimeout ("publish not confirmed within the time limit"): the connection counts as lost and
  // is made again. Failure to open the channel: "打开Channel错误,<reason>".
  utils::Status Send(const std::string& exchange, const std::string& routerKey, std::string_view data);

  // Declares `queue` (durable, auto-delete; empty: broker-named) and the topic exchange `exchange`
  // (durable), binds them with `routingKey`, and consumes with auto-acknowledge, prefetch 1.
  utils::Status Message(const std::string& exchange, const std::string& routingKey, const std::string& queue,
                        DeliveryHandler handler);

  // Closes the connection unless it is closed already, and ends reconnecting for good; a failure is
  // logged on the process-wide logger ("关闭Amqp连接错误 <reason>"), not returned.
  void Close();
  // True while there is no usable connection: closed, or lost and not yet back.
  bool IsClosed();
  // Never waits (a status reader may call it while a Send holds the connection).
  State ConnectionState() const { return state_.load(std::memory_order_relaxed); }
  // Connections made after a loss.
  std::uint64_t Reconnects();
  // The broker node of the connection in use, or of the last one while reconnecting: "host:port".
  // Never waits.
  std::string Node() const { return endpoint_.nodes[node_.load()].Text(); }

  // Channels open at this moment (a consumer holds one; publishing one, once used).
  int OpenChannels();

 private:
  struct Delivery {
    std::uint16_t channel;
    std::string routingKey;
    std::string body;
  };
  struct Subscription {
    std::string exchange, routingKey, queue;
    DeliveryHandler handler;
  };

  void pumpLoop();
  // Reconnects when the loss is old enough; connects without holding mutex_.
  void maybeReconnect();
  // Shuts the socket down under a call that has run past its deadline.
  void enforceDeadline();
  // Reads whatever the broker has sent without blocking: heartbeats, channel and connection closes,
  // blocked/unblocked notices, deliveries (queued for dispatch). Caller holds mutex_.
  void serviceLocked();
  // One frame read from the connection, as serviceLocked handles it. Caller holds mutex_.
  void handleFrameLocked(const ::amqp_frame_t_& frame);
  // A publish waiting for its confirmation.
  struct Awaiting {
    std::chrono::steady_clock::time_point at;  // when it was written
    std::size_t digest = 0;                    // of its routing key and body: finds it when returned
    std::string returned;                      // why the broker sent it back, when it did
  };

  // Publish, with the lock held.
  utils::Result<Ticket> publishLocked(const std::string& exchange, const std::string& routerKey,
                                      std::string_view data);
  // Waits until `deadline` for `seq` of the current life to be settled, handling every frame
  // meanwhile. Caller holds mutex_.
  utils::Status awaitConfirmLocked(std::uint64_t seq, std::chrono::steady_clock::time_point deadline);
  // basic.ack or basic.nack of `tag` (and every earlier one with `multiple`). Caller holds mutex_.
  void settleLocked(std::uint64_t tag, bool multiple, bool acked);
  // A message the broker sent back: marks the oldest unconfirmed publish that carries it. Caller holds mutex_.
  void returnedLocked(const std::string& routingKey, const std::string& body, std::string why);
  // The broker closed the publishing channel with `text`: the oldest unconfirmed publish is refused,
  // the others are lost with the channel. Caller holds mutex_.
  void publishChannelClosedLocked(const std::string& text);
  // A link fault when the oldest unconfirmed publish is past its deadline. Caller holds mutex_.
  void checkOverdueLocked();
  std::uint64_t confirmedThroughLocked() const;
  // Marks the connection lost with `reason` (reconnect follows unless closed). Caller holds mutex_.
  void lostLocked(std::string reason);
  // Opens the publishing channel in confirm mode unless it is open. Caller holds mutex_.
  utils::Status openPublishChannelLocked();
  // After a node failed (or was lost): the next node, at once unless the round is over, when the
  // back-off is waited and doubled. Caller holds mutex_.
  void nextNodeLocked();
  // Declares, binds and consumes on a new channel. Caller holds mutex_.
  utils::Status subscribeLocked(const Subscription& s);
  // Calls each delivery's handler (taken under the lock when the delivery was read), outside the lock.
  void dispatch(std::vector<std::pair<DeliveryHandler, Delivery>> deliveries);
  // Marks a call on the socket as in progress (watched by enforceDeadline) for the life of the guard.
  class Watched;

  const Endpoint endpoint_;
  const Timing timing_;

  std::mutex mutex_;                        // guards everything down to stopping_
  std::unique_ptr<Connection> connection_;  // the client library's connection; null once lost
  bool closed_ = false;                     // Close was called: no reconnect
  std::string closeReason_;                 // why there is no connection (when connection_ is null)
  bool blocked_ = false;                    // the broker sent connection.blocked
  std::string blockedReason_;
  std::chrono::steady_clock::time_point retryAt_;  // next reconnect attempt (while lost)
  std::chrono::milliseconds backoff_;              // the wait before the next attempt after a loss or failure
  std::size_t nextNode_ = 0;                       // the node the next attempt dials (while lost)
  std::size_t roundTries_ = 0;                     // nodes tried in this round, the lost one included
  std::atomic<std::size_t> node_{0};               // written under mutex_: the node of the connection in use
  std::uint64_t reconnects_ = 0;
  std::uint16_t nextConsumerChannel_ = 2;   // the publishing channel is number 1
  bool publishOpen_ = false;                // the publishing channel is open, in confirm mode
  std::uint64_t session_ = 1;               // the connection's life: grows with every loss
  std::uint64_t published_ = 0;             // the last seq published in this life
  std::uint64_t tagBase_ = 0;               // seq = tagBase_ + delivery tag of the channel's life
  std::map<std::uint64_t, Awaiting> unconfirmed_;  // by seq, in this life
  std::chrono::steady_clock::time_point lastSettled_{};  // the latest ack or nack
  std::vector<Refusal> refused_;            // settled as refused, not yet taken
  std::uint64_t awaited_ = 0;               // the seq a Send waits for (its refusal is its own)
  std::optional<utils::Error> awaitedRefusal_;
  std::map<std::uint16_t, DeliveryHandler> consumers_;  // by channel
  std::vector<Subscription> subscriptions_;  // declared again after a reconnect
  std::vector<Delivery> pending_;           // read under the lock, dispatched outside it
  int openChannels_ = 0;
  std::atomic<State> state_{State::kConnected};  // written under mutex_ with connection_ and closed_

  std::mutex wakeMutex_;                    // guards stopping_; with wake_
  bool stopping_ = false;
  std::condition_variable wake_;            // ends the pump's wait early (stop, new consumer)

  std::mutex watchMutex_;                   // guards the two below: the call in progress on the socket
  int watchedFd_ = -1;
  std::chrono::steady_clock::time_point watchedDeadline_;

  std::thread pump_;
};

// Connects and logs in to the first of `nodes` that answers, in order. Host, port, user name and
// password go to the client separately, so any password works; no error text carries the password.
// An empty `vhost` is "/". With `tlsOptions.enabled` the connection is TLS, each node's certificate
// checked against its own name (a warning at every connect and reconnect with `insecure`). Failure:
// "创建Amqp连接错误,<reason>", with the certificate check's reason after a failed TLS handshake (with
// several nodes, the node before each reason, the failures separated by "; "). No retry here: the
// first connection must succeed. When a later node answers, the failures of those before it are
// logged in that form.
utils::Result<std::unique_ptr<Amqp>> NewAmqp(std::vector<utils::HostPort> nodes, const std::string& username,
                                             const std::string& password, const std::string& vhost,
                                             Timing timing = {}, const tls::Options& tlsOptions = {});
// One node: `host` is a single host name or address (not a list).
utils::Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, const std::string& vhost,
                                             Timing timing = {}, const tls::Options& tlsOptions = {});

}  // namespace rabbit
