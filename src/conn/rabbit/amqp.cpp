#include "conn/rabbit/amqp.h"

#include "conn/tls/client_context.h"
#include "conn/tls/probe.h"
#include "logger/logger.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace rabbit {

struct Amqp::Connection {
  explicit Connection(amqp_connection_state_t s) : state(s) {}
  ~Connection() { amqp_destroy_connection(state); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  amqp_connection_state_t state;
};

namespace {

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string bytes(const amqp_bytes_t& b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The text of a failed request. The broker's answers never quote the login's password, but the text
// is checked anyway where a password is at hand.
std::string reply_text(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "no reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return "connection closed by the broker (" + std::to_string(m->reply_code) + "): " + bytes(m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return "channel closed by the broker (" + std::to_string(m->reply_code) + "): " + bytes(m->reply_text);
      }
      return "unexpected answer from the broker";
  }
  return "unknown failure";
}

// Answers the broker's channel.close. Without it the broker keeps the number busy and kills the
// connection when the number is opened again.
void confirm_channel_close(amqp_connection_state_t c, std::uint16_t channel) {
  amqp_channel_close_ok_t ok{};
  amqp_send_method(c, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
}

std::string mask(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "xxxxx");
  }
  return text;
}

using Clock = std::chrono::steady_clock;

constexpr const char* kNoConfirm = "publish not confirmed within the time limit";
constexpr std::uint16_t kPublishChannel = 1;

// Finds a returned message among those waiting for their confirmation.
std::size_t digest(std::string_view routingKey, std::string_view body) {
  const std::size_t h = std::hash<std::string_view>{}(routingKey);
  return h ^ (std::hash<std::string_view>{}(body) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Opens the connection's socket: plain TCP, or TLS checking the broker's certificate and name (the
// name check is OpenSSL's, so that an address matches an IP entry).
utils::Status open_socket(amqp_connection_state_t c, const std::string& host, int port,
                          const tls::Options& tlsOptions, timeval* timeout) {
  amqp_socket_t* socket = tlsOptions.enabled ? amqp_ssl_socket_new(c) : amqp_tcp_socket_new(c);
  if (socket == nullptr) return utils::Err("cannot create a socket");
  if (tlsOptions.enabled) {
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (auto s = tls::ConfigureClient(ctx, tlsOptions); !s) return s;
    if (auto s = tls::RequireName(ctx, host, tlsOptions); !s) return s;
    amqp_ssl_socket_set_verify_peer(socket, tlsOptions.insecure ? 0 : 1);
    amqp_ssl_socket_set_verify_hostname(socket, 0);  // done by OpenSSL during the handshake
    if (tlsOptions.insecure) tls::WarnInsecure("AMQP " + host + ":" + std::to_string(port));
  }
  const int rc = amqp_socket_open_noblock(socket, host.c_str(), port, timeout);
  if (rc == AMQP_STATUS_OK) return {};
  std::string reason = amqp_error_string2(rc);
  // The client says only that the handshake or the peer check failed: ask OpenSSL why.
  if (tlsOptions.enabled && rc != AMQP_STATUS_SOCKET_ERROR && rc != AMQP_STATUS_TIMEOUT) {
    const auto ms = std::chrono::milliseconds(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    if (auto why = tls::Probe(host, port, tlsOptions, ms); !why) reason += ": tls: " + why.error();
  }
  return utils::Err(reason);
}

// The one place where a connection is made and logged in (first connection and reconnects alike),
// to endpoint.nodes[node]. With several nodes the error names the node.
utils::Result<std::unique_ptr<Amqp::Connection>> Connect(const Endpoint& endpoint, std::size_t node,
                                                         const Timing& timing) {
  const utils::HostPort& at = endpoint.nodes[node];
  const std::string failed = "创建Amqp连接错误," + (endpoint.nodes.size() > 1 ? at.Text() + " " : std::string());
  auto connection = std::make_unique<Amqp::Connection>(amqp_new_connection());
  amqp_connection_state_t c = connection->state;
  timeval connect_tv = to_timeval(timing.connect);
  const int port = at.port;
  if (port <= 0 || port > 65535) return utils::Err(failed + "invalid port " + std::to_string(port));
  if (auto s = open_socket(c, at.host, port, endpoint.tls, &connect_tv); !s) {
    return utils::Err(failed + mask(s.error(), endpoint.password));
  }
  amqp_set_handshake_timeout(c, &connect_tv);
  timeval rpc_tv = to_timeval(timing.rpc);
  amqp_set_rpc_timeout(c, &rpc_tv);
  // Ask for connection.blocked notices: a broker under a resource alarm then says so instead of
  // silently no longer reading.
  amqp_table_entry_t capability{amqp_cstring_bytes("connection.blocked"), {AMQP_FIELD_KIND_BOOLEAN, {}}};
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {AMQP_FIELD_KIND_TABLE, {}}};
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};
  const std::string vhost = endpoint.vhost.empty() ? "/" : endpoint.vhost;
  const amqp_rpc_reply_t r =
      amqp_login_with_properties(c, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, timing.heartbeat, &properties,
                                 AMQP_SASL_METHOD_PLAIN, endpoint.username.c_str(), endpoint.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return utils::Err(failed + mask(reply_text(r), endpoint.password));
  return connection;
}

}  // namespace

// Marks a call on the socket as in progress for the life of the guard; made and destroyed while
// holding mutex_, with a connection present.
class Amqp::Watched {
 public:
  explicit Watched(Amqp& amqp) : amqp_(amqp) {
    std::lock_guard<std::mutex> lock(amqp_.watchMutex_);
    amqp_.watchedFd_ = amqp_get_sockfd(amqp_.connection_->state);
    amqp_.watchedDeadline_ = Clock::now() + amqp_.timing_.send;
  }
  ~Watched() {
    std::lock_guard<std::mutex> lock(amqp_.watchMutex_);
    amqp_.watchedFd_ = -1;
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  Amqp& amqp_;
};

Amqp::Amqp(Endpoint endpoint, std::unique_ptr<Connection> connection, Timing timing, std::size_t node)
    : endpoint_(std::move(endpoint)),
      timing_(timing),
      connection_(std::move(connection)),
      backoff_(timing.reconnectFirst),
      node_(node),
      pump_([this] { pumpLoop(); }) {}

Amqp::~Amqp() {
  Close();  // while the pump still watches the deadline
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  pump_.join();
}

void Amqp::lostLocked(std::string reason) {
  if (connection_) {
    {
      // The descriptor closes with the connection: the watchdog must not shut a reused number down.
      std::lock_guard<std::mutex> lock(watchMutex_);
      watchedFd_ = -1;
    }
    connection_.reset();
    if (!closed_) {
      nextNode_ = node_.load();
      roundTries_ = 0;
      nextNodeLocked();
    }
    // Every publish of this life is unconfirmed for good.
    ++session_;
    published_ = 0;
    tagBase_ = 0;
    unconfirmed_.clear();
    publishOpen_ = false;
  }
  state_.store(closed_ ? State::kClosed : State::kReconnecting, std::memory_order_relaxed);
  closeReason_ = std::move(reason);
  blocked_ = false;
  consumers_.clear();
  openChannels_ = 0;
}

void Amqp::nextNodeLocked() {
  nextNode_ = (nextNode_ + 1) % endpoint_.nodes.size();
  if (++roundTries_ < endpoint_.nodes.size()) {
    retryAt_ = Clock::now();
    return;
  }
  roundTries_ = 0;
  retryAt_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, timing_.reconnectMax);
}

void Amqp::serviceLocked() {
  while (connection_) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    const int rc = amqp_simple_wait_frame_noblock(connection_->state, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      lostLocked(amqp_error_string2(rc));
      break;
    }
    handleFrameLocked(frame);
  }
  checkOverdueLocked();
  if (connection_) amqp_maybe_release_buffers(connection_->state);
}

void Amqp::checkOverdueLocked() {
  if (!connection_ || unconfirmed_.empty()) return;
  // A broker that confirms slowly (a backlog, a narrow link) is still answering: the deadline runs
  // from the oldest publish or the latest confirmation, whichever came later.
  const Clock::time_point since = std::max(unconfirmed_.begin()->second.at, lastSettled_);
  if (Clock::now() - since < timing_.send) return;
  // No answer in time: the link, not the message, has failed.
  logger::Process().error("Amqp连接错误,{}", kNoConfirm);
  lostLocked(kNoConfirm);
}

std::uint64_t Amqp::confirmedThroughLocked() const {
  return unconfirmed_.empty() ? published_ : unconfirmed_.begin()->first - 1;
}

void Amqp::settleLocked(std::uint64_t tag, bool multiple, bool acked) {
  const std::uint64_t seq = tagBase_ + tag;
  auto settle = [&](std::map<std::uint64_t, Awaiting>::iterator it) {
    std::optional<utils::Error> refusal;
    if (!acked) {
      refusal = utils::Err("publish refused by the broker (basic.nack)");
    } else if (!it->second.returned.empty()) {
      refusal = utils::Err("publish returned by the broker, " + it->second.returned);
    }
    if (refusal) {
      if (it->first == awaited_) {
        awaitedRefusal_ = std::move(refusal);
      } else if (refused_.size() < kMaxUnconfirmed) {
        refused_.push_back(Refusal{Ticket{session_, it->first}, std::move(*refusal)});
      }
    }
    return unconfirmed_.erase(it);
  };
  lastSettled_ = Clock::now();
  if (!multiple) {
    if (auto it = unconfirmed_.find(seq); it != unconfirmed_.end()) settle(it);
    return;
  }
  for (auto it = unconfirmed_.begin(); it != unconfirmed_.end() && it->first <= seq;) it = settle(it);
}

void Amqp::returnedLocked(const std::string& routingKey, const std::string& body, std::string why) {
  const std::size_t d = digest(routingKey, body);
  for (auto& [seq, u] : unconfirmed_) {
    if (u.digest == d && u.returned.empty()) {
      u.returned = std::move(why);
      return;
    }
  }
}

void Amqp::publishChannelClosedLocked(const std::string& text) {
  publishOpen_ = false;
  if (openChannels_ > 0) --openChannels_;
  // The broker closes the channel at the publish it cannot take and reads nothing after it: the
  // oldest unconfirmed one is taken for it; the ones after it are lost with the channel.
  bool first = true;
  for (const auto& [seq, u] : unconfirmed_) {
    utils::Error e = first ? utils::Err("publish refused by the broker, " + text) : utils::Err(utils::ErrorKind::kPort, text);
    first = false;
    if (seq == awaited_) {
      awaitedRefusal_ = std::move(e);
    } else if (refused_.size() < kMaxUnconfirmed) {
      refused_.push_back(Refusal{Ticket{session_, seq}, std::move(e)});
    }
  }
  unconfirmed_.clear();
  tagBase_ = published_;  // the next channel's tags count from 1 again
}

void Amqp::handleFrameLocked(const amqp_frame_t& frame) {
  amqp_connection_state_t c = connection_->state;
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      confirm_channel_close(c, frame.channel);
      if (frame.channel == kPublishChannel && publishOpen_) {
        const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
        publishChannelClosedLocked("channel closed by the broker (" + std::to_string(m->reply_code) +
                                   "): " + bytes(m->reply_text));
        break;
      }
      if (consumers_.erase(frame.channel) > 0 && openChannels_ > 0) --openChannels_;
      break;
    }
    case AMQP_BASIC_ACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
      if (frame.channel == kPublishChannel) settleLocked(m->delivery_tag, m->multiple != 0, true);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
      if (frame.channel == kPublishChannel) settleLocked(m->delivery_tag, m->multiple != 0, false);
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      const auto* m = static_cast<const amqp_basic_return_t*>(frame.payload.method.decoded);
      std::string why = "(" + std::to_string(m->reply_code) + "): " + bytes(m->reply_text);
      const std::string key = bytes(m->routing_key);
      amqp_message_t message;  // the returned message's header and body follow
      const amqp_rpc_reply_t r = amqp_read_message(c, frame.channel, &message, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        lostLocked(reply_text(r));
        break;
      }
      returnedLocked(key, bytes(message.body), std::move(why));
      amqp_destroy_message(&message);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      const std::string reason =
          "connection closed by the broker (" + std::to_string(m->reply_code) + "): " + bytes(m->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      lostLocked(reason);
      break;
    }
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      const auto* m = static_cast<const amqp_connection_blocked_t*>(frame.payload.method.decoded);
      blocked_ = true;
      blockedReason_ = "connection blocked by the broker: " + bytes(m->reason);
      break;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      blocked_ = false;
      break;
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      Delivery delivery{frame.channel, bytes(d->routing_key), {}};
      amqp_message_t message;
      const amqp_rpc_reply_t r = amqp_read_message(c, frame.channel, &message, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        lostLocked(reply_text(r));
        break;
      }
      delivery.body = bytes(message.body);
      amqp_destroy_message(&message);
      pending_.push_back(std::move(delivery));
      break;
    }
    default:
      break;  // a late close-ok and the like
  }
}

void Amqp::enforceDeadline() {
  std::lock_guard<std::mutex> lock(watchMutex_);
  if (watchedFd_ < 0 || Clock::now() < watchedDeadline_) return;
  // The call in progress fails on its next read or write; its caller then marks the connection lost.
  ::shutdown(watchedFd_, SHUT_RDWR);
  watchedFd_ = -1;
}

void Amqp::maybeReconnect() {
  std::size_t node = 0;
  {
    // Busy means a caller holds the connection: nothing to reconnect, and the pump must not wait
    // here, it is the watchdog of that caller's deadline.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || closed_ || connection_ || Clock::now() < retryAt_) return;
    node = nextNode_;
  }
  auto made = Connect(endpoint_, node, timing_);  // may take up to the connect time-out: no lock held
  std::vector<std::string> failures;
  std::string connected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || connection_) return;  // closed meanwhile: the new connection is dropped unused
    if (!made) {
      failures.push_back(made.error());
      nextNodeLocked();
    } else {
      connection_ = std::move(*made);
      node_.store(node);
      if (endpoint_.nodes.size() > 1) connected = endpoint_.nodes[node].Text();
      state_.store(State::kConnected, std::memory_order_relaxed);
      ++reconnects_;
      nextConsumerChannel_ = kPublishChannel + 1;
      for (const Subscription& s : subscriptions_) {
        if (!connection_) break;
        Watched watched(*this);
        const utils::Status status = subscribeLocked(s);
        if (!status) failures.push_back("声明Amqp消费者错误," + status.error());
      }
    }
  }
  if (!connected.empty()) logger::Process().info("Amqp已连接 {}", connected);
  for (const auto& text : failures) logger::Process().error("{}", text);
}

void Amqp::pumpLoop() {
  std::chrono::milliseconds interval = timing_.pump;
  std::unique_lock<std::mutex> wait(wakeMutex_);
  while (!stopping_) {
    wake_.wait_for(wait, interval);
    if (stopping_) break;
    wait.unlock();
    enforceDeadline();
    maybeReconnect();
    std::vector<std::pair<DeliveryHandler, Delivery>> deliveries;
    {
      // A busy connection is being serviced by its caller; the pump only fills idle time.
      std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
      if (lock.owns_lock()) {
        if (connection_) serviceLocked();
        for (Delivery& d : pending_) {
          auto it = consumers_.find(d.channel);
          if (it != consumers_.end()) deliveries.emplace_back(it->second, std::move(d));
        }
        pending_.clear();
        // Consumers want their deliveries soon; an idle connection only needs its heartbeats.
        interval = consumers_.empty() ? timing_.pump : std::chrono::milliseconds(50);
        if (!connection_ && !closed_) interval = std::min(interval, std::chrono::milliseconds(250));
      }
    }
    if (!deliveries.empty()) dispatch(std::move(deliveries));
    wait.lock();
  }
}

void Amqp::dispatch(std::vector<std::pair<DeliveryHandler, Delivery>> deliveries) {
  for (const auto& [handler, d] : deliveries) {
    try {
      handler(d.routingKey, d.body);
    } catch (...) {
      // The handler's failure is its own; deliveries go on.
    }
  }
}

utils::Status Amqp::openPublishChannelLocked() {
  if (connection_) serviceLocked();  // answer anything pending first (a channel.close, a heartbeat)
  // Failures of the link are of kind kPort; a channel the broker closes (kOther) is about the request.
  if (!connection_) return utils::Err(utils::ErrorKind::kPort, "打开Channel错误," + closeReason_);
  if (blocked_) return utils::Err(utils::ErrorKind::kPort, "打开Channel错误," + blockedReason_);
  if (publishOpen_) return {};
  amqp_connection_state_t c = connection_->state;
  // Each failing step's own text; a channel the broker closed is confirmed so the number can be reused.
  auto failed = [&](const amqp_rpc_reply_t& r, bool opened) -> utils::Status {
    const std::string text = reply_text(r);
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      confirm_channel_close(c, kPublishChannel);
      if (opened && openChannels_ > 0) --openChannels_;
      return utils::Err("打开Channel错误," + text);
    }
    lostLocked(text);
    return utils::Err(utils::ErrorKind::kPort, "打开Channel错误," + text);
  };
  amqp_channel_open(c, kPublishChannel);
  if (const amqp_rpc_reply_t r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return failed(r, false);
  ++openChannels_;
  // Publisher confirms: the broker answers each publish with basic.ack once it has taken it, or
  // basic.nack; a message no queue takes comes back first (mandatory, basic.return).
  amqp_confirm_select(c, kPublishChannel);
  if (const amqp_rpc_reply_t r = amqp_get_rpc_reply(c); r.reply_type != AMQP_RESPONSE_NORMAL) return failed(r, true);
  publishOpen_ = true;
  tagBase_ = published_;
  return {};
}

utils::Result<Amqp::Ticket> Amqp::publishLocked(const std::string& exchange, const std::string& routerKey,
                                                std::string_view data) {
  if (!connection_) return utils::Err(utils::ErrorKind::kPort, "打开Channel错误," + closeReason_);
  if (unconfirmed_.size() >= kMaxUnconfirmed) {
    serviceLocked();
    if (unconfirmed_.size() >= kMaxUnconfirmed) {
      return utils::Err(utils::ErrorKind::kPort, "too many publishes awaiting confirmation");
    }
  }
  Watched watched(*this);
  if (auto opened = openPublishChannelLocked(); !opened) return opened.failure();
  amqp_connection_state_t c = connection_->state;
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  amqp_bytes_t body{data.size(), const_cast<char*>(data.data())};
  const int rc = amqp_basic_publish(c, kPublishChannel, amqp_cstring_bytes(exchange.c_str()),
                                    amqp_cstring_bytes(routerKey.c_str()), 1, 0, &props, body);
  if (rc != AMQP_STATUS_OK) {
    lostLocked(amqp_error_string2(rc));
    return utils::Err(utils::ErrorKind::kPort, amqp_error_string2(rc));
  }
  const std::uint64_t seq = ++published_;
  unconfirmed_.emplace_hint(unconfirmed_.end(), seq, Awaiting{Clock::now(), digest(routerKey, data), {}});
  return Ticket{session_, seq};
}

utils::Result<Amqp::Ticket> Amqp::Publish(const std::string& exchange, const std::string& routerKey,
                                          std::string_view data) {
  std::lock_guard<std::mutex> lock(mutex_);
  return publishLocked(exchange, routerKey, data);
}

Amqp::Ticket Amqp::Confirmed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection_) serviceLocked();
  // The connection works while confirmations come: the next loss starts the back-off afresh. (A
  // connection that is lost again at once, under a resource alarm say, keeps doubling it.)
  const std::uint64_t through = confirmedThroughLocked();
  if (through > 0 && connection_) backoff_ = timing_.reconnectFirst;
  return Ticket{session_, through};
}

std::size_t Amqp::Unconfirmed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unconfirmed_.size();
}

std::vector<Amqp::Refusal> Amqp::TakeRefused() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(refused_, {});
}

utils::Status Amqp::Send(const std::string& exchange, const std::string& routerKey, std::string_view data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point deadline = Clock::now() + timing_.send;
  auto ticket = publishLocked(exchange, routerKey, data);
  if (!ticket) return ticket.failure();
  Watched watched(*this);
  utils::Status confirmed = awaitConfirmLocked(ticket->seq, deadline);
  if (!confirmed) return confirmed;
  amqp_maybe_release_buffers(connection_->state);
  backoff_ = timing_.reconnectFirst;
  return {};
}

utils::Status Amqp::awaitConfirmLocked(std::uint64_t seq, Clock::time_point deadline) {
  awaited_ = seq;
  awaitedRefusal_.reset();
  const std::uint64_t session = session_;
  struct Forget {
    Amqp& a;
    ~Forget() { a.awaited_ = 0; }
  } forget{*this};
  while (connection_ && session_ == session && unconfirmed_.count(seq) > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    timeval wait = to_timeval(left);
    amqp_frame_t frame;
    const int rc = amqp_simple_wait_frame_noblock(connection_->state, &frame, &wait);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      lostLocked(amqp_error_string2(rc));
      return utils::Err(utils::ErrorKind::kPort, amqp_error_string2(rc));
    }
    handleFrameLocked(frame);  // its confirmation, a heartbeat, a delivery, a channel's close
  }
  if (awaitedRefusal_) return *std::exchange(awaitedRefusal_, std::nullopt);
  if (!connection_ || session_ != session) return utils::Err(utils::ErrorKind::kPort, closeReason_);
  if (unconfirmed_.count(seq) == 0) return {};
  // No answer in time: the link, not the message, has failed.
  lostLocked(kNoConfirm);
  return utils::Err(utils::ErrorKind::kTimeout, kNoConfirm);
}

utils::Status Amqp::subscribeLocked(const Subscription& s) {
  amqp_connection_state_t c = connection_->state;
  const std::uint16_t channel = nextConsumerChannel_++;
  amqp_channel_open(c, channel);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    const std::string text = reply_text(r);
    if (r.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION) lostLocked(text);
    return utils::Err("打开Channel错误," + text);
  }
  ++openChannels_;
  // Each failing step's own text, unwrapped; the broker has closed the channel then.
  auto failed = [&](const amqp_rpc_reply_t& reply) -> utils::Status {
    const std::string text = reply_text(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      confirm_channel_close(c, channel);
      if (openChannels_ > 0) --openChannels_;
    } else {
      lostLocked(text);
    }
    return utils::Err(text);
  };
  const amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(c, channel, amqp_cstring_bytes(s.queue.c_str()), 0, 1, 0, 1, amqp_empty_table);
  if ((r = amqp_get_rpc_reply(c)).reply_type != AMQP_RESPONSE_NORMAL) return failed(r);
  const std::string name = bytes(declared->queue);
  amqp_exchange_declare(c, channel, amqp_cstring_bytes(s.exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  if ((r = amqp_get_rpc_reply(c)).reply_type != AMQP_RESPONSE_NORMAL) return failed(r);
  amqp_queue_bind(c, channel, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(s.exchange.c_str()),
                  amqp_cstring_bytes(s.routingKey.c_str()), amqp_empty_table);
  if ((r = amqp_get_rpc_reply(c)).reply_type != AMQP_RESPONSE_NORMAL) return failed(r);
  amqp_basic_qos(c, channel, 0, 1, 0);
  if ((r = amqp_get_rpc_reply(c)).reply_type != AMQP_RESPONSE_NORMAL) return failed(r);
  amqp_basic_consume(c, channel, amqp_cstring_bytes(name.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  if ((r = amqp_get_rpc_reply(c)).reply_type != AMQP_RESPONSE_NORMAL) return failed(r);
  consumers_[channel] = s.handler;
  return {};
}

utils::Status Amqp::Message(const std::string& exchange, const std::string& routingKey, const std::string& queue,
                            DeliveryHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) serviceLocked();
    if (!connection_) return utils::Err("打开Channel错误," + closeReason_);
    Subscription s{exchange, routingKey, queue, std::move(handler)};
    Watched watched(*this);
    utils::Status status = subscribeLocked(s);
    if (!status) return status;
    subscriptions_.push_back(std::move(s));
  }
  wake_.notify_all();  // the pump now services the connection more often
  return {};
}

void Amqp::Close() {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // A blocked broker does not read the close either: just drop the socket then.
    if (connection_ && !blocked_) {
      Watched watched(*this);
      const amqp_rpc_reply_t r = amqp_connection_close(connection_->state, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) failure = reply_text(r);
    }
    lostLocked("connection closed");
  }
  if (!failure.empty()) logger::Process().error("关闭Amqp连接错误 {}", failure);
}

bool Amqp::IsClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !connection_;
}

std::uint64_t Amqp::Reconnects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reconnects_;
}

int Amqp::OpenChannels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return openChannels_;
}


utils::Result<std::unique_ptr<Amqp>> NewAmqp(std::vector<utils::HostPort> nodes, const std::string& username,
                                             const std::string& password, const std::string& vhost, Timing timing,
                                             const tls::Options& tlsOptions) {
  if (nodes.empty()) return utils::Err("创建Amqp连接错误,no broker node");
  Endpoint endpoint{std::move(nodes), username, password, vhost, tlsOptions};
  std::string failures;
  for (std::size_t node = 0; node < endpoint.nodes.size(); ++node) {
    auto connection = Connect(endpoint, node, timing);
    if (connection) {
      // The nodes passed over are named with their reasons, as they would be had none answered.
      if (!failures.empty()) logger::Process().error("{}", failures);
      if (endpoint.nodes.size() > 1) logger::Process().info("Amqp已连接 {}", endpoint.nodes[node].Text());
      return std::make_unique<Amqp>(std::move(endpoint), std::move(*connection), timing, node);
    }
    // "创建Amqp连接错误,<node> <reason>; <node> <reason>"
    failures += failures.empty() ? connection.error() : "; " + connection.error().substr(std::string("创建Amqp连接错误,").size());
  }
  return utils::Err(failures);
}

utils::Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, const std::string& vhost, Timing timing,
                                             const tls::Options& tlsOptions) {
  return NewAmqp({utils::HostPort{host, static_cast<int>(port)}}, username, password, vhost, timing, tlsOptions);
}

}  // namespace rabbit
