#include "conn/mqtt/mqtt.h"

#include "conn/tls/client_context.h"
#include "conn/tls/probe.h"
#include "logger/logger.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kInboundDepth = 100;  // subscribed messages waiting for their handlers
constexpr auto kInboundWait = 1s;           // for room among them, before the client keeps one back
constexpr const char* kPublishTimeout = "publish not completed within the time limit";

// The client's error as text: "MQTT error [-3]: Disconnected".
std::string ErrorText(int rc) {
  const char* reason = nullptr;
  if (rc == MQTTCLIENT_FAILURE) {
    reason = "TCP/TLS connect failure";
  } else if (rc > 0 && rc <= 5) {
    reason = "CONNACK return code";  // the broker refused the connection (1-5)
  } else {
    reason = MQTTClient_strerror(rc);
  }
  return "MQTT error [" + std::to_string(rc) + "]: " + (reason ? reason : "");
}

// The stream sockets open in this process: (descriptor, inode).
std::vector<std::pair<int, unsigned long>> StreamSockets() {
  std::vector<std::pair<int, unsigned long>> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    int type = 0;
    socklen_t length = sizeof type;
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    found.emplace_back(static_cast<int>(fd), static_cast<unsigned long>(st.st_ino));
  }
  ::closedir(dir);
  return found;
}

int PeerPort(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return -1;
}

void SetCork(int fd, bool on) {
  const int value = on ? 1 : 0;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    const std::size_t fs = filter.find('/');
    const std::string_view flevel = filter.substr(0, fs);
    if (flevel == "#") return true;
    const std::size_t ts = topic.find('/');
    const std::string_view tlevel = topic.substr(0, ts);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fs == std::string_view::npos || ts == std::string_view::npos) {
      // "a/#" also matches "a" itself.
      return fs == ts || (ts == std::string_view::npos && filter.substr(fs + 1) == "#");
    }
    filter.remove_prefix(fs + 1);
    topic.remove_prefix(ts + 1);
  }
}

Mqtt::Mqtt(std::string address, std::string username, std::string password, Timing timing, tls::Options tlsOptions)
    : address_(std::move(address)),
      username_(std::move(username)),
      password_(std::move(password)),
      timing_(timing),
      tls_(std::move(tlsOptions)) {
  // Empty client identifier: the broker assigns one (allowed with a clean session).
  created_ = MQTTClient_create(&client_, address_.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr) ==
             MQTTCLIENT_SUCCESS;
  if (created_) {
    // Callbacks put the client in threaded mode: its thread reads the socket and calls them.
    (void)MQTTClient_setCallbacks(client_, this, &Mqtt::onConnectionLost, &Mqtt::onMessage, &Mqtt::onDelivered);
    (void)MQTTClient_setCommandTimeout(
        client_, static_cast<unsigned long>(std::max<std::chrono::milliseconds>(timing_.subscribe, 5000ms).count()));
  }
  delivery_ = std::thread([this] { deliver(); });
  supervisor_ = std::thread([this] { supervise(); });
}

Mqtt::~Mqtt() {
  Close();
  {
    std::lock_guard lock(stateMutex_);
    stopping_ = true;
  }
  stateCv_.notify_all();
  {
    std::lock_guard lock(inboundMutex_);
    inboundStop_ = true;
  }
  inboundCv_.notify_all();
  roomCv_.notify_all();
  supervisor_.join();
  delivery_.join();
  // No callback reaches this object once the client is gone.
  if (created_) MQTTClient_destroy(&client_);
}

utils::Status Mqtt::connect() {
  if (!created_) return utils::Err("MQTT error [-1]: client not created");
  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.MQTTVersion = MQTTVERSION_3_1_1;
  options.cleansession = 1;
  options.keepAliveInterval = 60;
  options.reliable = 0;
  options.connectTimeout =
      static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timing_.connect).count()));
  if (!username_.empty() || !password_.empty()) {
    options.username = username_.c_str();
    options.password = password_.c_str();
  }
  MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
  if (tls_.enabled) {
    // Empty CA: the system's trust store.
    ssl.trustStore = tls_.ca.empty() ? nullptr : tls_.ca.c_str();
    ssl.keyStore = tls_.cert.empty() ? nullptr : tls_.cert.c_str();
    ssl.privateKey = tls_.key.empty() ? nullptr : tls_.key.c_str();
    ssl.enableServerCertAuth = tls_.insecure ? 0 : 1;
    ssl.verify = tls_.insecure ? 0 : 1;  // the broker's name against its certificate
    options.ssl = &ssl;
  }
  std::vector<unsigned long> before;
  for (const auto& [fd, inode] : StreamSockets()) before.push_back(inode);
  const int rc = MQTTClient_connect(client_, &options);
  if (rc != MQTTCLIENT_SUCCESS) return utils::Err(ErrorText(rc));
  findSocket(before);
  // At the first connect and at every reconnect.
  if (tls_.enabled && tls_.insecure) tls::WarnInsecure("MQTT " + address_);
  return {};
}

void Mqtt::findSocket(const std::vector<unsigned long>& before) {
  const int port = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  int socket = -1;
  for (const auto& [fd, inode] : StreamSockets()) {
    if (std::find(before.begin(), before.end(), inode) != before.end() || PeerPort(fd) != port) continue;
    if (socket >= 0) return;  // not one alone: hold nothing rather than the wrong one
    socket = fd;
  }
  std::lock_guard lock(gatherMutex_);
  socket_ = socket;
}

void Mqtt::forgetSocket() {
  std::lock_guard lock(gatherMutex_);
  socket_ = -1;
}

void Mqtt::BeginGathering() {
  std::lock_guard lock(gatherMutex_);
  if (gatherings_++ == 0 && socket_ >= 0) {
    SetCork(socket_, true);
    held_ = socket_;
  }
}

void Mqtt::EndGathering() {
  std::lock_guard lock(gatherMutex_);
  if (--gatherings_ == 0 && held_ >= 0) {
    SetCork(held_, false);
    held_ = -1;
  }
}

bool Mqtt::IsConnected() const { return created_ && MQTTClient_isConnected(client_) != 0; }

utils::Status Mqtt::Send(const std::string& topic, std::string_view msg, int qos) {
  if (msg.size() > static_cast<std::size_t>(INT_MAX)) return utils::Err("MQTT error [-1]: payload too large");
  if (!created_) return utils::Err(ErrorText(MQTTCLIENT_DISCONNECTED));
  const std::uint64_t cutOffs = cutOffs_.load();
  MQTTClient_deliveryToken token = 0;
  sendsBusy_.fetch_add(1);
  // QoS 0: the client writes the message to the socket on this thread before it returns.
  const int rc = MQTTClient_publish(client_, topic.c_str(), static_cast<int>(msg.size()), msg.empty() ? "" : msg.data(),
                                    qos, 0, &token);
  sendsDone_.fetch_add(1);
  sendsBusy_.fetch_sub(1);
  if (rc != MQTTCLIENT_SUCCESS) {
    // The supervisor dropped the connection under this publish: the broker took nothing.
    return utils::Err(cutOffs_.load() != cutOffs ? std::string(kPublishTimeout) : ErrorText(rc));
  }
  if (qos == 0) return {};
  std::unique_lock lock(ackMutex_);
  if (ackCv_.wait_for(lock, timing_.publish, [&] { return acked_.contains(token); })) {
    acked_.erase(token);
    return {};
  }
  abandoned_.insert(token);
  return utils::Err(kPublishTimeout);
}

utils::Status Mqtt::Message(const std::string& topic, MessageHandler handler, int qos) {
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    routes_.push_back({topic, std::move(handler)});
  }
  if (!created_) return utils::Err(ErrorText(MQTTCLIENT_DISCONNECTED));
  // Bounded by the command time-out set at creation.
  const int rc = MQTTClient_subscribe(client_, topic.c_str(), qos);
  if (rc != MQTTCLIENT_SUCCESS) return utils::Err(ErrorText(rc));
  return {};
}

void Mqtt::Close() {
  {
    std::lock_guard lock(stateMutex_);
    closed_ = true;
  }
  stateCv_.notify_all();
  forgetSocket();
  if (IsConnected()) (void)MQTTClient_disconnect(client_, static_cast<int>(timing_.quiesce.count()));
}

void Mqtt::onConnectionLost(void* context, char* cause) {
  auto* self = static_cast<Mqtt*>(context);
  self->forgetSocket();
  const std::string text = cause != nullptr && *cause != '\0' ? cause : "connection lost";
  if (cause != nullptr) MQTTClient_free(cause);
  logger::Process().error("消息队列连接错误,{}", text);
  {
    std::lock_guard lock(self->stateMutex_);
    self->lost_ = true;
  }
  self->stateCv_.notify_all();
}

int Mqtt::onMessage(void* context, char* topic, int topicLength, MQTTClient_message* message) {
  auto* self = static_cast<Mqtt*>(context);
  {
    std::unique_lock lock(self->inboundMutex_);
    // Full: wait for the handlers to take one. Refusing the message at once would leave it in the
    // client, which offers it again only when the socket next has something to read.
    if (!self->roomCv_.wait_for(lock, kInboundWait,
                                [&] { return self->inbound_.size() < kInboundDepth || self->inboundStop_; }) ||
        self->inboundStop_) {
      return 0;
    }
    mqtt::Message m;
    m.topic = topicLength > 0 ? std::string(topic, static_cast<std::size_t>(topicLength)) : std::string(topic);
    if (message->payloadlen > 0) {
      m.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    }
    self->inbound_.push_back(std::move(m));
  }
  self->inboundCv_.notify_one();
  MQTTClient_freeMessage(&message);
  MQTTClient_free(topic);
  return 1;
}

void Mqtt::onDelivered(void* context, MQTTClient_deliveryToken token) {
  auto* self = static_cast<Mqtt*>(context);
  {
    std::lock_guard lock(self->ackMutex_);
    if (self->abandoned_.erase(token) == 0) self->acked_.insert(token);
  }
  self->ackCv_.notify_all();
}

void Mqtt::deliver() {
  std::unique_lock lock(inboundMutex_);
  while (true) {
    inboundCv_.wait(lock, [&] { return !inbound_.empty() || inboundStop_; });
    if (inboundStop_) return;
    const mqtt::Message m = std::move(inbound_.front());
    inbound_.pop_front();
    roomCv_.notify_one();
    lock.unlock();
    std::vector<MessageHandler> matching;
    {
      std::lock_guard<std::mutex> routes(routesMutex_);
      for (const auto& r : routes_) {
        if (TopicMatches(r.filter, m.topic)) matching.push_back(r.handler);
      }
    }
    for (const auto& h : matching) {
      try {
        h(*this, m);
      } catch (...) {
        // A handler's failure is its own; delivery goes on.
      }
    }
    lock.lock();
  }
}

void Mqtt::supervise() {
  std::unique_lock lock(stateMutex_);
  std::chrono::milliseconds pause = timing_.reconnectFirst;
  std::uint64_t lastDone = sendsDone_.load();
  Clock::time_point lastProgress = Clock::now();
  const auto tick = std::clamp<std::chrono::milliseconds>(timing_.publish / 4, 10ms, 1000ms);
  while (!stopping_) {
    if (lost_ && !closed_) {
      lock.unlock();
      const utils::Status up = connect();
      lock.lock();
      if (up) {
        lost_ = false;
        pause = timing_.reconnectFirst;
        if (closed_) {
          // Close ran during the attempt: stay down.
          lock.unlock();
          forgetSocket();
          (void)MQTTClient_disconnect(client_, 0);
          lock.lock();
        }
        continue;
      }
      stateCv_.wait_for(lock, pause, [&] { return stopping_ || closed_; });
      pause = std::min(pause * 2, timing_.reconnectLongest);
      continue;
    }
    stateCv_.wait_for(lock, tick, [&] { return stopping_ || (lost_ && !closed_); });
    // A publish that made no progress for the whole publish time: the broker takes nothing (a full
    // socket buffer). Dropping the connection ends the publish; the reconnect follows.
    const std::uint64_t done = sendsDone_.load();
    const Clock::time_point now = Clock::now();
    if (sendsBusy_.load() == 0 || done != lastDone) {
      lastDone = done;
      lastProgress = now;
      continue;
    }
    if (now - lastProgress < timing_.publish || closed_ || stopping_) continue;
    cutOffs_.fetch_add(1);
    lost_ = true;
    lastProgress = now;
    lock.unlock();
    logger::Process().error("消息队列连接错误,{}", kPublishTimeout);
    forgetSocket();
    (void)MQTTClient_disconnect(client_, 0);
    lock.lock();
  }
}

utils::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, Timing timing,
                                             const tls::Options& tlsOptions) {
  const std::string address = (tlsOptions.enabled ? "ssl://" : "tcp://") + host + ":" + std::to_string(port);
  std::unique_ptr<Mqtt> mqtt(new Mqtt(address, username, password, timing, tlsOptions));
  if (!mqtt->created_) return utils::Err("消息队列连接错误,MQTT error [-1]: invalid broker address " + address);
  if (auto up = mqtt->connect(); !up) {
    std::string reason = up.error();
    // The client says only that the TLS connect failed: ask OpenSSL why.
    if (tlsOptions.enabled) {
      if (auto why = tls::Probe(host, static_cast<int>(port), tlsOptions, timing.connect); !why) {
        reason += ": tls: " + why.error();
      }
    }
    return utils::Err("消息队列连接错误," + reason);
  }
  return mqtt;
}

}  // namespace mqtt
