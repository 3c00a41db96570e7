#include "conn/mqtt/mqtt.h"

#include "conn/mqtt/backoff.h"

#include "conn/tls/client_context.h"
#include "conn/tls/probe.h"
#include "diagnostics/metrics.h"
#include "logger/logger.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <random>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kInboundDepth = 100;  // subscribed messages waiting for their handlers
constexpr auto kInboundWait = 1s;           // for room among them, between checks that the link is up
constexpr auto kSubscribeAtLeast = 5000ms;  // a subscription waits at least this long for its SUBACK
constexpr auto kReadWait = 10s;             // one wait of the reader (Shutdown wakes it earlier)
constexpr int kReconnectFailuresLogged = 3;  // each logged; after them, one line a minute at most
constexpr auto kReconnectLogEvery = std::chrono::minutes(1);
// A link that lasted this long was a working one: its loss is answered at once and with a fresh
// back-off. One lost sooner goes on with the back-off where it was; and one this side gave up
// (no answer in time, a write that did not move) is made again only after the back-off's pause, so
// a link too slow for its deadlines is tried less and less often instead of in a loop. A link the
// broker ended is followed at once by the next node (or the same).
constexpr auto kSteadyLink = std::chrono::minutes(1);
constexpr const char* kPublishTimeout = "publish not completed within the time limit";
constexpr const char* kLost = "connection lost";
constexpr const char* kNoPingAnswer = "no answer to PINGREQ in time";
constexpr const char* kAckSkipped = "PUBACK missing for an earlier publish";

// The codes of the client's errors (the texts are those the driver has always reported).
constexpr int kFailure = -1;       // no connection, or an operation that could not complete
constexpr int kDisconnected = -3;  // not connected now
constexpr int kBadQos = -9;
constexpr int kBadSubscribe = 0x80;  // the broker refused a subscription

// The client's error as text: "MQTT error [-3]: Disconnected".
std::string ErrorText(int rc) {
  std::string reason;
  if (rc == kFailure) {
    reason = "TCP/TLS connect failure";
  } else if (rc > 0 && rc <= 5) {
    reason = "CONNACK return code";  // the broker refused the connection (1-5)
  } else if (rc == kDisconnected) {
    reason = "Disconnected";
  } else if (rc == kBadQos) {
    reason = "Invalid QoS value";
  } else {
    reason = "Unknown error code " + std::to_string(rc);
  }
  return "MQTT error [" + std::to_string(rc) + "]: " + reason;
}

std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

void SetCork(int fd, bool on) {
  const int value = on ? 1 : 0;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

iovec Part(std::string_view bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

std::int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// The socket's own net under the client's pings: unacknowledged bytes end it after
// `tcpUserTimeout`; an idle socket is probed after `keepAlive`, three probes a ping time-out apart.
void ArmSocket(int fd, const Timing& t) {
  const auto set = [fd](int level, int name, std::int64_t value) {
    const int v = static_cast<int>(std::clamp<std::int64_t>(value, 1, INT_MAX));
    (void)::setsockopt(fd, level, name, &v, sizeof v);
  };
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, t.tcpUserTimeout.count());
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, t.keepAlive.count());
  set(IPPROTO_TCP, TCP_KEEPINTVL, std::chrono::duration_cast<std::chrono::seconds>(t.pingTimeout).count());
  set(IPPROTO_TCP, TCP_KEEPCNT, 3);
}

// Liveness checks often enough for the shorter of the two ping times, at most a second apart.
std::chrono::milliseconds Tick(const Timing& t) {
  return std::clamp<std::chrono::milliseconds>(std::min(t.pingIdle, t.pingTimeout) / 4, 10ms, 1000ms);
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

Mqtt::Mqtt(std::vector<utils::HostPort> nodes, std::string username, std::string password, Timing timing,
           tls::Options tlsOptions)
    : nodes_(std::move(nodes)),
      username_(std::move(username)),
      password_(std::move(password)),
      timing_(timing),
      tls_(std::move(tlsOptions)),
      cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      traffic_(diagnostics::Metrics::Global().Uplink()),
      tick_(Tick(timing)) {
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
  if (cancel_ >= 0) ::close(cancel_);
}

std::shared_ptr<Stream> Mqtt::current() {
  std::lock_guard lock(linkMutex_);
  return connected_ ? link_ : nullptr;
}

std::string Mqtt::Node() const { return nodes_[node_.load()].Text(); }

utils::Status Mqtt::connect(std::size_t node) {
  const Clock::time_point deadline = Clock::now() + timing_.connect;
  const utils::HostPort& at = nodes_[node];
  auto opened = Stream::Open(at.host, at.port, tls_, deadline, cancel_);
  if (!opened) return utils::Err(ErrorText(kFailure) + " (" + opened.error() + ")");
  std::shared_ptr<Stream> stream = std::move(*opened);
  {
    std::lock_guard lock(linkMutex_);
    if (closed_.load()) return utils::Err(ErrorText(kFailure));
    link_ = stream;  // from here on Close can cut the attempt short
  }
  auto fail = [&](int rc) {
    {
      std::lock_guard lock(linkMutex_);
      if (link_ == stream) link_.reset();
    }
    stream->Shutdown();
    return utils::Err(ErrorText(rc));
  };
  ArmSocket(stream->fd(), timing_);
  const auto keepAlive = static_cast<std::uint16_t>(std::clamp<std::int64_t>(timing_.keepAlive.count(), 1, 65535));
  const std::string hello = EncodeConnect(username_, password_, keepAlive);
  const iovec part = Part(hello);
  if (!stream->Write({&part, 1}, deadline - Clock::now())) return fail(kFailure);
  traffic_.AddSent(diagnostics::Traffic::kConnects, hello.size());
  auto decoder = std::make_unique<Decoder>();
  std::optional<Packet> first;
  char buffer[512];
  while (!first) {
    auto n = stream->ReadSome(buffer, sizeof buffer, deadline);
    if (!n || *n == 0) return fail(kFailure);
    traffic_.AddReceived(*n);
    decoder->Feed({buffer, *n});
    auto next = decoder->Next();
    if (!next) return fail(kFailure);
    first = std::move(*next);
  }
  if (first->type != PacketType::kConnack) return fail(kFailure);
  if (first->returnCode != 0) return fail(first->returnCode);
  {
    std::lock_guard lock(ackMutex_);
    abandoned_.clear();  // a new session: the old one's acknowledgements never come
  }
  lastSent_.store(Ticks(Clock::now()));
  lastReceived_.store(Ticks(Clock::now()));
  bool taken = false;  // by Close meanwhile; fail() takes linkMutex_ itself
  {
    std::lock_guard lock(linkMutex_);
    taken = closed_.load() || link_ != stream;
    if (!taken) {
      node_.store(node);  // before the link shows as up: a reader of both sees this node
      connected_ = true;
      up_.store(true);
    }
  }
  if (taken) return fail(kFailure);
  reader_ = std::thread([this, stream, d = std::move(decoder)]() mutable { read(std::move(stream), std::move(d)); });
  // At the first connect and at every reconnect.
  if (tls_.enabled && tls_.insecure) tls::WarnInsecure("MQTT ssl://" + at.Text());
  return {};
}

bool Mqtt::drop(const std::shared_ptr<Stream>& stream, std::string_view why) {
  {
    std::lock_guard lock(linkMutex_);
    if (link_ != stream || !connected_) return false;
    link_.reset();
    connected_ = false;
    up_.store(false);
  }
  stream->Shutdown();
  endSession();
  logger::Process().error("消息队列连接错误,{}", why);
  {
    std::lock_guard lock(stateMutex_);
    lost_ = true;
    // Given up by this side (the broker's answers or the socket too slow), not ended by the peer.
    givenUp_ = why == kNoPingAnswer || why == kPublishTimeout || why == kAckSkipped;
  }
  stateCv_.notify_all();
  return true;
}

namespace {

// The calling thread's gathering: on which connection, how many deep.
thread_local const Mqtt* tGatheringOn = nullptr;
thread_local int tGatheringDepth = 0;
thread_local bool tGatheredPosts = false;  // this thread's gathering left Posts in the gather buffer
thread_local bool tHeldInSocket = false;   // this thread's gathering wrote with MSG_MORE: push at its end

// Gathered Posts go out once they reach this much, without waiting for the gathering's end.
constexpr std::size_t kGatherLimit = 64 * 1024;

}  // namespace

// Over plain TCP the thread's QoS 0 Sends go with MSG_MORE and the end pushes them out: no system
// call to begin. TLS writes through OpenSSL, which takes no such flag: the socket is corked.
void Mqtt::BeginGathering() {
  if (tGatheringDepth++ == 0) tGatheringOn = this;
  if (const auto stream = current(); stream && stream->Tls()) SetCork(stream->fd(), true);
}

bool Mqtt::IsConnected() const { return up_.load(); }

// The write turn of `owner` for one packet, waited for until `deadline` (a deadline passed: only
// tried); held() says whether it was taken. With `stream`, the wait goes on past the deadline while
// the holder's write on it keeps moving bytes (within Timing::publish): on a narrow link the turn
// is slow to come, not stuck.
class Mqtt::WriteTurn {
 public:
  WriteTurn(Mqtt& owner, Clock::time_point deadline, const Stream* stream = nullptr) : owner_(owner), stream_(stream) {
    held_ = take() || spinFor(std::min(deadline, Clock::now() + kSpin)) || sleepFor(deadline);
  }
  ~WriteTurn() {
    if (!held_) return;
    owner_.writing_.store(false);
    // Seen together with the sleeper's count (both sequentially consistent): a writer that counted
    // itself before this store either finds the turn free or is woken here.
    if (owner_.turnSleepers_.load() > 0) {
      { const std::lock_guard lock(owner_.writeMutex_); }
      owner_.writeFree_.notify_one();
    }
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  bool held() const { return held_; }

 private:
  // Longer than one socket write of a packet takes, short next to a sleep and its wake-up.
  static constexpr std::chrono::microseconds kSpin{20};

  // Sequentially consistent, like the release and the sleepers' count it pairs with.
  bool take() { return !owner_.writing_.load() && !owner_.writing_.exchange(true); }
  bool spinFor(Clock::time_point until) {
    do {
      if (take()) return true;
    } while (Clock::now() < until);
    return false;
  }
  bool sleepFor(Clock::time_point deadline) {
    std::unique_lock lock(owner_.writeMutex_);
    owner_.turnSleepers_.fetch_add(1);
    bool taken = false;
    while (!(taken = owner_.writeFree_.wait_until(lock, deadline, [&] { return take(); })) && stream_ != nullptr) {
      const Clock::time_point moving = stream_->LastProgress() + owner_.timing_.publish;
      if (moving <= Clock::now()) break;
      deadline = moving;
    }
    owner_.turnSleepers_.fetch_sub(1);
    return taken;
  }

  Mqtt& owner_;
  const Stream* const stream_;
  bool held_ = false;
};

// On the link of the moment: one that went since the Begin is shut down, which sends what it held.
void Mqtt::EndGathering() {
  const bool last = --tGatheringDepth == 0;
  if (last) tGatheringOn = nullptr;
  const auto stream = current();
  if (last && std::exchange(tGatheredPosts, false)) {
    // The Posts of the gathering leave in one write.
    utils::Status written;
    {
      const WriteTurn turn(*this, Clock::now() + timing_.publish, stream.get());
      if (!turn.held()) {
        written = utils::Err(utils::ErrorKind::kTimeout, kPublishTimeout);
      } else if (stream) {
        const iovec part = gatheredFor(*stream);
        const bool with = part.iov_len != 0;
        written = writeGathered(*stream, {&part, with ? 1u : 0u}, timing_.publish, false, with);
      }
    }
    // Their tickets are never confirmed now: the link ends, and they go again from their keeper.
    if (!written && stream) (void)drop(stream, written.failure().kind == utils::ErrorKind::kTimeout ? kPublishTimeout : kLost);
  }
  if (!stream) return;
  if (stream->Tls()) {
    SetCork(stream->fd(), false);
  } else if (last && std::exchange(tHeldInSocket, false)) {
    stream->Push();
  }
}

utils::Status Mqtt::writePacket(Stream& stream, std::span<const iovec> parts, Clock::time_point deadline,
                                diagnostics::Traffic kind) {
  const WriteTurn turn(*this, deadline, &stream);
  if (!turn.held()) return utils::Err(utils::ErrorKind::kTimeout, "no write turn in time");
  auto written = stream.Write(parts, std::max<Clock::duration>(deadline - Clock::now(), timing_.publish));
  if (written) {
    lastSent_.store(Ticks(Clock::now()));
    std::size_t bytes = 0;
    for (const iovec& part : parts) bytes += part.iov_len;
    traffic_.AddSent(kind, bytes);
  }
  return written;
}

iovec Mqtt::gatheredFor(const Stream& stream) {
  if (gathered_.empty() || gatheredOn_.get() == &stream) return Part(gathered_);
  // Posts gathered for another link. Once that link's session has ended their tickets are never
  // confirmed, and they are dropped; while it lasts (a writer holding a link that went before them)
  // they wait for a writer of their own link. Never on another link.
  bool ended = false;
  {
    std::lock_guard lock(ackMutex_);
    ended = session_ != gatheredSession_;
  }
  if (ended) {
    gathered_.clear();
    gatheredOn_.reset();
    gatheredTally_ = {};
  }
  return iovec{nullptr, 0};
}

utils::Status Mqtt::writeGathered(Stream& stream, std::span<const iovec> parts, Clock::duration stall, bool more,
                                  bool withGathered) {
  utils::Status written;
  if (!parts.empty()) written = stream.Write(parts, stall, more);
  if (written && !parts.empty()) lastSent_.store(Ticks(Clock::now()));
  if (withGathered) {
    if (written) {
      for (std::size_t kind = 0; kind < gatheredTally_.size(); ++kind) {
        const Tally& t = gatheredTally_[kind];
        if (t.messages != 0) traffic_.AddSent(static_cast<diagnostics::Traffic>(kind), t.bytes, t.messages);
      }
    }
    // Written, or lost with the link the caller now drops: gone either way.
    gathered_.clear();
    gatheredOn_.reset();
    gatheredTally_ = {};
  }
  return written;
}

std::uint16_t Mqtt::freeId() {
  do {
    ++nextId_;
  } while (nextId_ == 0 || waiting_.contains(nextId_) || abandoned_.contains(nextId_) || posted_.contains(nextId_));
  return nextId_;
}

int Mqtt::awaitAck(std::uint16_t id, std::uint64_t session, Clock::time_point deadline) {
  std::unique_lock lock(ackMutex_);
  const bool settled =
      ackCv_.wait_until(lock, deadline, [&] { return waiting_[id] >= 0 || session_ != session || acksEnded_; });
  int code = waiting_[id];
  waiting_.erase(id);
  if (code < 0) {
    abandoned_.insert(id);
    code = settled ? kAckLost : kNoAck;
  }
  return code;
}

void Mqtt::endSession() {
  {
    std::lock_guard lock(ackMutex_);
    ++session_;
    posted_.clear();  // never acknowledged now: their tickets stay unconfirmed
    unanswered_.clear();
    skippedSince_ = 0;
    pings_.clear();
    pingSent_.store(0);
  }
  ackCv_.notify_all();
}

utils::Result<Mqtt::Ticket> Mqtt::Post(const std::string& topic, std::string_view msg, int qos,
                                       diagnostics::Traffic countAs) {
  if (msg.size() > static_cast<std::size_t>(INT_MAX)) return utils::Err("MQTT error [-1]: payload too large");
  if (qos != 0 && qos != 1) return utils::Err(ErrorText(kBadQos));
  if (auto valid = CheckTopicName(topic); !valid) return valid.failure();
  const std::shared_ptr<Stream> stream = current();
  if (!stream) return utils::Err(utils::ErrorKind::kPort, ErrorText(kDisconnected));
  sendsBusy_.fetch_add(1);
  struct Done {
    std::atomic<int>& busy;
    ~Done() { busy.fetch_sub(1); }
  } done{sendsBusy_};

  const Clock::time_point deadline = Clock::now() + timing_.publish;
  Ticket ticket;
  std::uint16_t id = 0;
  utils::Status written;
  {
    const WriteTurn turn(*this, deadline, stream.get());
    if (!turn.held()) {
      written = utils::Err(utils::ErrorKind::kTimeout, kPublishTimeout);
    } else {
      {
        // In the turn: tickets follow the order on the wire.
        std::lock_guard lock(ackMutex_);
        ticket = Ticket{session_, ++seq_};
        if (qos == 1) {
          id = freeId();
          posted_.emplace(id, ticket.seq);
          unanswered_.emplace(ticket.seq, id);
        }
      }
      if (auto header = EncodePublishHeader(header_, topic, msg.size(), qos, id); !header) {
        written = header;
      } else if (const iovec prior = gatheredFor(*stream);
                 tGatheringOn == this && (gathered_.empty() || prior.iov_len != 0)) {
        // Gathered: written with the gathering's other Posts when it ends (or when they fill the
        // buffer), in one system call instead of one each. The ticket's place is its place in the
        // buffer, which leaves ahead of any later packet on this link (see writePing).
        gatheredOn_ = stream;
        gatheredSession_ = ticket.session;
        gathered_.append(header_);
        gathered_.append(msg);
        Tally& tally = gatheredTally_[static_cast<std::size_t>(countAs)];
        tally.bytes += header_.size() + msg.size();
        ++tally.messages;
        tGatheredPosts = true;
        if (gathered_.size() >= kGatherLimit) {
          const iovec part = Part(gathered_);
          written = writeGathered(*stream, {&part, 1}, timing_.publish, true, true);
          tHeldInSocket = true;
        }
      } else {
        const iovec parts[] = {prior, Part(header_), Part(msg)};
        const std::span<const iovec> all(parts);
        const bool with = prior.iov_len != 0;
        written = writeGathered(*stream, with ? all : all.subspan(1), timing_.publish, false, with);
        if (written) traffic_.AddSent(countAs, header_.size() + msg.size());
      }
    }
  }
  if (written) return ticket;
  const utils::ErrorKind kind = written.failure().kind;
  if (id != 0) {
    std::lock_guard lock(ackMutex_);
    unanswered_.erase(ticket.seq);
    posted_.erase(id);
    if (kind != utils::ErrorKind::kOther) abandoned_.insert(id);  // it may have left in part
  }
  if (kind == utils::ErrorKind::kTimeout) {
    (void)drop(stream, kPublishTimeout);
    return utils::Err(utils::ErrorKind::kTimeout, kPublishTimeout);
  }
  if (kind == utils::ErrorKind::kPort) {
    const bool first = drop(stream, kLost);
    return utils::Err(utils::ErrorKind::kPort, ErrorText(first ? kFailure : kDisconnected));
  }
  return written.failure();
}

void Mqtt::AskConfirm() {
  const std::shared_ptr<Stream> stream = current();
  if (!stream) return;
  if (!writePing(*stream, true)) (void)drop(stream, kLost);
}

Mqtt::Ticket Mqtt::Confirmed() {
  std::lock_guard lock(ackMutex_);
  return Ticket{session_, confirmed_};
}

utils::Status Mqtt::writePing(Stream& stream, bool onlyFirst) {
  const iovec part = Part(PingreqBytes());
  const WriteTurn turn(*this, Clock::now());
  if (!turn.held()) return {};
  // A link that went meanwhile gets no PINGREQ: counted in the next session, it would wait there
  // for an answer that never comes.
  if (current().get() != &stream) return {};
  const std::int64_t now = Ticks(Clock::now());
  // Posts gathered for this link go first: the answer to this PINGREQ vouches for them, so they
  // must be on the wire ahead of it.
  const iovec parts[] = {gatheredFor(stream), part};
  {
    std::lock_guard lock(ackMutex_);
    if (onlyFirst && !pings_.empty()) return {};
    // In the turn: the stream's count through this ping is known before it is written.
    const std::uint64_t end = stream.BytesWritten() + parts[0].iov_len + part.iov_len;
    pings_.push_back(Ping{++seq_, now, end, 0, now});
    if (pings_.size() == 1) pingSent_.store(now);
  }
  const std::span<const iovec> all(parts);
  const bool with = parts[0].iov_len != 0;
  auto written = writeGathered(stream, with ? all : all.subspan(1), timing_.pingTimeout, false, with);
  if (written) traffic_.AddSent(diagnostics::Traffic::kPings, part.iov_len);
  return written;
}

utils::Status Mqtt::Send(const std::string& topic, std::string_view msg, int qos) {
  if (msg.size() > static_cast<std::size_t>(INT_MAX)) return utils::Err("MQTT error [-1]: payload too large");
  if (qos != 0 && qos != 1) return utils::Err(ErrorText(kBadQos));
  // A broker closes the connection on such a topic: refused here, the link stays up.
  if (auto valid = CheckTopicName(topic); !valid) return valid;
  const std::shared_ptr<Stream> stream = current();
  if (!stream) return utils::Err(ErrorText(kDisconnected));
  sendsBusy_.fetch_add(1);
  struct Done {
    std::atomic<int>& busy;
    ~Done() { busy.fetch_sub(1); }
  } done{sendsBusy_};

  std::uint16_t id = 0;
  std::uint64_t session = 0;
  if (qos == 1) {
    std::lock_guard lock(ackMutex_);
    id = freeId();  // before the write: the PUBACK may come before the write returns
    waiting_.emplace(id, -1);
    session = session_;
  }
  const Clock::time_point deadline = Clock::now() + timing_.publish;
  utils::Status written;
  {
    const WriteTurn turn(*this, deadline, stream.get());
    if (!turn.held()) {
      written = utils::Err(utils::ErrorKind::kTimeout, kPublishTimeout);
    } else if (auto header = EncodePublishHeader(header_, topic, msg.size(), qos, id); !header) {
      written = header;
    } else {
      const iovec parts[] = {Part(header_), Part(msg)};
      // A QoS 1 message is never held back: its acknowledgement is waited for.
      const bool more = qos == 0 && tGatheringOn == this;
      written = stream->Write(parts, timing_.publish, more);
      tHeldInSocket = tHeldInSocket || more;
      if (written) {
        lastSent_.store(Ticks(Clock::now()));
        traffic_.AddSent(diagnostics::Traffic::kPoints, header_.size() + msg.size());
      }
    }
  }
  if (!written) {
    const utils::ErrorKind kind = written.failure().kind;
    if (kind == utils::ErrorKind::kTimeout) {
      // The broker takes nothing (a full socket buffer): end the link, the supervisor reconnects.
      (void)drop(stream, kPublishTimeout);
      written = utils::Err(kPublishTimeout);
    } else if (kind == utils::ErrorKind::kPort) {
      // Dropped here, or already by whoever saw the link go while this Send waited for it.
      const bool first = drop(stream, kLost);
      written = utils::Err(utils::ErrorKind::kPort, ErrorText(first ? kFailure : kDisconnected));
    }
    if (qos == 1) {
      std::lock_guard lock(ackMutex_);
      waiting_.erase(id);
      // The message may have left in part: keep its id from reuse until this session ends.
      if (kind != utils::ErrorKind::kOther) abandoned_.insert(id);
    }
    return written;
  }
  if (qos == 0) return {};
  const int ack = awaitAck(id, session, Clock::now() + timing_.publish);
  if (ack >= 0) return {};
  // The link went with the message unacknowledged: said at once, not at the publish deadline.
  if (ack == kAckLost) return utils::Err(utils::ErrorKind::kPort, ErrorText(kDisconnected));
  return utils::Err(utils::ErrorKind::kTimeout, kPublishTimeout);
}

utils::Status Mqtt::Message(const std::string& topic, MessageHandler handler, int qos) {
  if (qos != 0 && qos != 1) return utils::Err(ErrorText(kBadQos));
  const std::shared_ptr<Stream> stream = current();
  if (!stream) return utils::Err(ErrorText(kDisconnected));
  std::uint64_t route = 0;
  {
    // Routed before subscribing: a message may follow the SUBACK at once. A reconnect from here on
    // subscribes again too (twice at worst, which the broker takes as one).
    std::lock_guard<std::mutex> lock(routesMutex_);
    route = ++nextRoute_;
    routes_.push_back({route, topic, qos, std::move(handler)});
  }
  utils::Status subscribed = subscribe(stream, topic, qos);
  if (!subscribed) {
    std::lock_guard<std::mutex> lock(routesMutex_);
    std::erase_if(routes_, [&](const Route& r) { return r.id == route; });
  }
  return subscribed;
}

utils::Status Mqtt::subscribe(const std::shared_ptr<Stream>& stream, const std::string& filter, int qos) {
  const Clock::time_point deadline = Clock::now() + std::max<std::chrono::milliseconds>(timing_.subscribe, kSubscribeAtLeast);
  std::uint16_t id = 0;
  std::uint64_t session = 0;
  {
    std::lock_guard lock(ackMutex_);
    id = freeId();
    waiting_.emplace(id, -1);
    session = session_;
  }
  const std::string packet = EncodeSubscribe(id, filter, qos);
  const iovec part = Part(packet);
  if (auto written = writePacket(*stream, {&part, 1}, deadline, diagnostics::Traffic::kOther); !written) {
    (void)awaitAck(id, session, Clock::now());
    (void)drop(stream, kLost);
    return utils::Err(ErrorText(kFailure));
  }
  const int granted = awaitAck(id, session, deadline);
  if (granted < 0) return utils::Err(ErrorText(kFailure));
  if (granted == kBadSubscribe) return utils::Err(ErrorText(kBadSubscribe));
  return {};
}

void Mqtt::resubscribe() {
  std::vector<std::pair<std::string, int>> filters;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    for (const Route& r : routes_) filters.emplace_back(r.filter, r.qos);
  }
  for (const auto& [filter, qos] : filters) {
    const std::shared_ptr<Stream> stream = current();
    if (!stream) return;  // lost again: the next reconnect tries anew
    if (auto s = subscribe(stream, filter, qos); !s) logger::Process().error("消息队列订阅错误,{},{}", filter, s.error());
  }
}

void Mqtt::Close() {
  {
    std::lock_guard lock(stateMutex_);
    closed_.store(true);
  }
  stateCv_.notify_all();
  // A connect attempt waiting for the resolver, the TCP connect or the handshake ends now, and
  // releases lifeMutex_ below.
  const std::uint64_t one = 1;
  if (cancel_ >= 0) (void)::write(cancel_, &one, sizeof one);
  // Sends under way get the quiesce time to finish.
  const Clock::time_point until = Clock::now() + timing_.quiesce;
  while (sendsBusy_.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  std::shared_ptr<Stream> stream;
  bool wasConnected = false;
  {
    std::lock_guard lock(linkMutex_);
    stream = std::move(link_);
    wasConnected = std::exchange(connected_, false);
    up_.store(false);
  }
  if (stream) {
    if (wasConnected) {
      const iovec part = Part(DisconnectBytes());
      (void)writePacket(*stream, {&part, 1}, Clock::now() + timing_.quiesce, diagnostics::Traffic::kOther);
    }
    stream->Shutdown();
  }
  {
    // Past the quiesce no acknowledgement comes: Sends still waiting for one fail now.
    std::lock_guard lock(ackMutex_);
    acksEnded_ = true;
  }
  ackCv_.notify_all();
  endSession();
  std::lock_guard life(lifeMutex_);
  if (reader_.joinable()) reader_.join();
}

void Mqtt::read(std::shared_ptr<Stream> stream, std::unique_ptr<Decoder> decoder) {
  std::string buffer(16384, '\0');
  while (true) {
    // What is buffered first: packets that came in the same read as CONNACK are already here.
    while (true) {
      auto next = decoder->Next();
      if (!next) {
        (void)drop(stream, next.error());  // says which packet broke the rules
        return;
      }
      if (!*next) break;
      if (!handle(**next, stream)) return;
    }
    auto n = stream->ReadSome(buffer.data(), buffer.size(), Clock::now() + kReadWait);
    if (!n) {
      (void)drop(stream, kLost);
      return;
    }
    if (*n > 0) {
      lastReceived_.store(Ticks(Clock::now()));
      traffic_.AddReceived(*n);
    }
    decoder->Feed({buffer.data(), *n});
  }
}

bool Mqtt::handle(Packet& packet, const std::shared_ptr<Stream>& stream) {
  switch (packet.type) {
    case PacketType::kPublish: {
      {
        std::unique_lock lock(inboundMutex_);
        // Full: wait for the handlers to take one, a second at a time while the link lasts; the
        // broker keeps what follows meanwhile.
        while (!roomCv_.wait_for(lock, kInboundWait,
                                 [&] { return inbound_.size() < kInboundDepth || inboundStop_; })) {
          if (stream->IsShutdown()) return false;
        }
        if (inboundStop_) return false;
        inbound_.push_back({std::move(packet.topic), std::move(packet.payload)});
      }
      inboundCv_.notify_one();
      if (packet.qos == 1) {
        const std::string ack = EncodePuback(packet.packetId);
        const iovec part = Part(ack);
        if (!writePacket(*stream, {&part, 1}, Clock::now() + timing_.publish, diagnostics::Traffic::kAcks)) {
          (void)drop(stream, kLost);
          return false;
        }
      }
      return true;
    }
    case PacketType::kPuback:
    case PacketType::kSuback: {
      {
        std::lock_guard lock(ackMutex_);
        if (auto it = waiting_.find(packet.packetId); it != waiting_.end()) {
          it->second = packet.returnCode;
        } else if (auto p = posted_.find(packet.packetId); p != posted_.end() && packet.type == PacketType::kPuback) {
          answered_ = std::max(answered_, p->second);
          acked_ = std::max(acked_, p->second);
          unanswered_.erase(p->second);
          posted_.erase(p);
          settle(Ticks(Clock::now()));
        } else {
          abandoned_.erase(packet.packetId);  // a late acknowledgement: its Send has gone
        }
      }
      ackCv_.notify_all();
      return true;
    }
    case PacketType::kPingresp: {
      std::lock_guard lock(ackMutex_);
      if (!pings_.empty()) {
        answered_ = std::max(answered_, pings_.front().seq);
        pings_.pop_front();
        settle(Ticks(Clock::now()));
      }
      pingSent_.store(pings_.empty() ? 0 : pings_.front().sent);
      return true;
    }
    case PacketType::kUnsuback:
      return true;
    default:
      // Another CONNACK, or a packet a broker never sends.
      (void)drop(stream, kLost);
      return false;
  }
}

void Mqtt::settle(std::int64_t now) {
  const std::uint64_t oldest = unanswered_.empty() ? std::numeric_limits<std::uint64_t>::max() : unanswered_.begin()->first;
  if (oldest > acked_) {
    skippedSince_ = 0;
  } else if (skippedSince_ == 0) {
    skippedSince_ = now;
  }
  confirmed_ = std::max(confirmed_, std::min(answered_, oldest - 1));
}

void Mqtt::keepAlive() {
  const std::shared_ptr<Stream> stream = current();
  if (!stream) return;
  const std::int64_t now = Ticks(Clock::now());
  std::int64_t skipped = 0;
  {
    std::lock_guard lock(ackMutex_);
    skipped = skippedSince_;
  }
  if (skipped != 0 && now - skipped >= Nanos(timing_.publish)) {
    (void)drop(stream, kAckSkipped);
    return;
  }
  if (pingSent_.load() != 0) {
    if (pingOverdue(*stream, now)) (void)drop(stream, kNoPingAnswer);
    return;
  }
  const std::int64_t sent = lastSent_.load();
  const std::int64_t received = lastReceived_.load();
  // Something written since the broker last spoke has waited pingIdle for any answer; or the
  // keep-alive passed without a packet either way.
  const bool unanswered = sent > received && now - received >= Nanos(timing_.pingIdle);
  const bool quiet = now - received >= Nanos(timing_.keepAlive) || now - sent >= Nanos(timing_.keepAlive);
  if (!unanswered && !quiet) return;
  if (!writePing(*stream, true)) (void)drop(stream, kLost);
}

bool Mqtt::pingOverdue(const Stream& stream, std::int64_t now) {
  const std::uint64_t acked = stream.BytesAcknowledged();
  const std::int64_t limit = Nanos(timing_.pingTimeout);
  std::lock_guard lock(ackMutex_);
  if (pings_.empty()) return false;
  Ping& p = pings_.front();
  if (p.left == 0) {
    if (acked < p.end) {
      if (acked > p.acked) {
        p.acked = acked;
        p.moved = now;
      }
      return now - p.moved >= limit;
    }
    p.left = now;  // first seen on the peer's side at this tick: its answer is due from here
  }
  return now - p.left >= limit;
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
  Backoff backoff(timing_.reconnectFirst, timing_.reconnectLongest, std::random_device{}());
  int failures = 0;  // since the link was last up
  Clock::time_point lastLogged{};
  const std::size_t count = nodes_.size();
  Clock::time_point upSince = Clock::now();  // the first link came up as the client was made
  bool reconnecting = false;  // lost_ has been seen: attempts under way
  while (!stopping_) {
    if (lost_ && !closed_.load()) {
      if (!std::exchange(reconnecting, true)) {
        if (Clock::now() - upSince >= kSteadyLink) {
          backoff.Reset();
        } else if (givenUp_) {
          stateCv_.wait_for(lock, backoff.Next(), [&] { return stopping_ || closed_.load(); });
          continue;
        }
      }
      // Cleared before the attempt: the new link may break as soon as its reader runs, even before
      // connect() or resubscribe() return, and that loss must not be overwritten.
      lost_ = false;
      lock.unlock();
      // The node after the one that was in use, round the list: a node that hangs or went is left
      // for the others, and comes last in each round.
      const std::size_t node = (node_.load() + 1 + static_cast<std::size_t>(failures)) % count;
      utils::Status up;
      {
        std::lock_guard life(lifeMutex_);
        if (reader_.joinable()) reader_.join();  // its link is shut down: it ends at once
        up = closed_.load() ? utils::Status(utils::Err(ErrorText(kFailure))) : connect(node);
      }
      const bool roundEnded = !up && (failures + 1) % static_cast<int>(count) == 0;
      if (up) {
        resubscribe();
        failures = 0;
        if (count > 1) logger::Process().info("消息队列已连接 {}", nodes_[node].Text());
      } else if (!closed_.load()) {
        ++failures;
        if (const Clock::time_point now = Clock::now();
            failures <= kReconnectFailuresLogged || now - lastLogged >= kReconnectLogEvery) {
          lastLogged = now;
          if (count > 1) {
            logger::Process().error("消息队列重连失败,第{}次,{} {}", failures, nodes_[node].Text(), up.error());
          } else {
            logger::Process().error("消息队列重连失败,第{}次,{}", failures, up.error());
          }
        }
      }
      lock.lock();
      if (up) {
        reconnecting = false;
        upSince = Clock::now();
        continue;
      }
      lost_ = true;
      // The next node at once; the back-off only once every node has failed in this round.
      if (closed_.load() || !roundEnded) continue;
      stateCv_.wait_for(lock, backoff.Next(), [&] { return stopping_ || closed_.load(); });
      continue;
    }
    stateCv_.wait_for(lock, tick_, [&] { return stopping_ || (lost_ && !closed_.load()); });
    if (stopping_ || lost_) continue;
    lock.unlock();
    keepAlive();
    lock.lock();
  }
}

utils::Result<std::unique_ptr<Mqtt>> NewMqtt(std::vector<utils::HostPort> nodes, const std::string& username,
                                             const std::string& password, Timing timing,
                                             const tls::Options& tlsOptions) {
  if (nodes.empty()) return utils::Err("消息队列连接错误," + ErrorText(kFailure));
  const std::size_t count = nodes.size();
  std::unique_ptr<Mqtt> mqtt(new Mqtt(std::move(nodes), username, password, timing, tlsOptions));
  std::string reasons;
  for (std::size_t i = 0; i < count; ++i) {
    utils::Status up;
    {
      std::lock_guard life(mqtt->lifeMutex_);
      up = mqtt->connect(i);
    }
    if (up) {
      // The nodes passed over are named with their reasons, as they would be had none answered.
      if (!reasons.empty()) logger::Process().error("消息队列连接错误,{}", reasons);
      if (count > 1) logger::Process().info("消息队列已连接 {}", mqtt->nodes_[i].Text());
      return mqtt;
    }
    std::string reason = up.error();
    // The failure says only that the TLS connect failed: ask OpenSSL why.
    const utils::HostPort& node = mqtt->nodes_[i];
    if (tlsOptions.enabled) {
      if (auto why = tls::Probe(node.host, node.port, tlsOptions, timing.connect); !why) {
        reason += ": tls: " + why.error();
      }
    }
    if (count > 1) reason = (reasons.empty() ? "" : "; ") + node.Text() + " " + reason;
    reasons += reason;
  }
  return utils::Err("消息队列连接错误," + reasons);
}

utils::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, Timing timing,
                                             const tls::Options& tlsOptions) {
  return NewMqtt({utils::HostPort{host, static_cast<int>(port)}}, username, password, timing, tlsOptions);
}

}  // namespace mqtt
