#pragma once
// The process's connection to the MQTT broker: fixed client settings (MQTT 3.1.1, clean session,
// keep-alive 60 s unless Timing says otherwise, connect time-out 20 s, automatic reconnect backing
// off up to 10 minutes, moving on to the next node of the broker's list at each loss), spoken
// by our own client (packets in conn/mqtt/codec, bytes in conn/mqtt/stream).
//
// Publishing runs on the caller's thread: a QoS 0 Send returns once the message is written to the
// socket, with no hand-off to another thread and no wake-up of one. Our reader thread reads from
// the socket (acknowledgements, keep-alive answers, subscribed messages); our supervisor thread
// reconnects after a loss and asks for round trips (see Timing: a broker that stops answering is
// noticed within seconds, even while every publish is still taken by the socket). A publish of
// which the socket takes no byte for Timing::publish (a hung broker with a full socket buffer)
// drops the connection; a dropped link wakes every Send waiting for an acknowledgement at once.
//
// Shared by every task: Send and Message may be called concurrently.

#include "conn/mqtt/codec.h"
#include "conn/mqtt/stream.h"
#include "conn/tls/tls_options.h"
#include "diagnostics/uplink_traffic.h"
#include "utils/host_list.h"
#include "utils/result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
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
// them; beyond that the client's reading waits (a second at a time) until a handler takes one.
using MessageHandler = std::function<void(Mqtt& client, const Message& message)>;

// Deadlines of the blocking calls. A hung broker would otherwise keep a caller forever.
struct Timing {
  std::chrono::milliseconds connect{20000};  // one connection attempt
  // A write fails when the socket takes no byte of it for this long (a narrow link takes a large
  // write in its own time); a QoS 1 Send waits this long for its acknowledgement.
  std::chrono::milliseconds publish{10000};
  std::chrono::milliseconds subscribe{10000};
  std::chrono::milliseconds quiesce{250};    // Close: time given to work in progress
  std::chrono::milliseconds reconnectFirst{1000};    // first pause between reconnect attempts,
  std::chrono::milliseconds reconnectLongest{600000};  // doubled up to this

  // Liveness, whatever the traffic. A round trip (PINGREQ) is asked for when a packet written since
  // the broker last answered has had no answer for `pingIdle`, and whenever nothing was received or
  // nothing sent for `keepAlive` (announced to the broker in CONNECT); no PINGRESP within
  // `pingTimeout` of the PINGREQ reaching the broker's host (its bytes acknowledged: a ping queued
  // behind a backlog on a narrow link waits while the backlog moves) ends the link, and so do
  // `pingTimeout` without a byte acknowledged while it waits. A frozen broker is declared lost at
  // most pingIdle + pingTimeout + two supervisor ticks after its last answer: under 10 s with
  // these values.
  std::chrono::seconds keepAlive{60};
  std::chrono::milliseconds pingIdle{3000};
  std::chrono::milliseconds pingTimeout{5000};
  // The socket's own second net: written bytes the peer's kernel has not acknowledged within this
  // time end the connection (TCP_USER_TIMEOUT: a half-open link), and TCP keep-alive probes a
  // socket idle for `keepAlive`.
  std::chrono::milliseconds tcpUserTimeout{20000};
};

class Mqtt {
 public:
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes `msg` on `topic` (not retained) and waits, at most Timing::publish: at QoS 0 until
  // the message is written to the socket, at QoS 1 until the broker has acknowledged it. Errors:
  // the client's ("MQTT error [-3]: Disconnected"), or "publish not completed within the time limit".
  // A topic no broker may take (CheckTopicName) is refused here, nothing written: the link stays up.
  utils::Status Send(const std::string& topic, std::string_view msg, int qos = 0);
  // Subscribes to the filter `topic` (at QoS 0 unless asked) and routes every matching message to
  // `handler`; after each reconnect the subscription is made again (the session is clean, so the
  // broker has forgotten it). A subscription that fails leaves no route behind.
  utils::Status Message(const std::string& topic, MessageHandler handler, int qos = 0);
  // Disconnects, giving work in progress the quiesce time to finish; no reconnect afterwards. A
  // connect attempt in progress (lookup, TCP, TLS, CONNACK) is cut short, never waited for.
  // Idempotent.
  void Close();

  bool IsConnected() const;
  const Timing& timing() const { return timing_; }
  // The broker node of the link in use, or of the last one while reconnecting: "host:port".
  std::string Node() const;

  // Confirmed delivery, for one publishing owner. A ticket names a packet written by Post or a
  // PINGREQ: the session it went out in (the life of one link: the count grows when a link ends)
  // and its place among such packets, which only grows. The broker reads a connection in order, so
  // its answer to a packet (PUBACK, PINGRESP) vouches for every packet written before it.
  struct Ticket {
    std::uint64_t session = 0;
    std::uint64_t seq = 0;
  };
  // Writes a PUBLISH without waiting for the broker: the wait is only for the write turn and the
  // socket, at most Timing::publish (the link is then dropped). Errors: kPort when not connected or
  // the link broke, kTimeout when the socket took nothing in time, kOther when the message cannot
  // be encoded (the link stays up).
  // `countAs` is what the message counts as in the process's uplink traffic (diagnostics).
  utils::Result<Ticket> Post(const std::string& topic, std::string_view msg, int qos,
                             diagnostics::Traffic countAs = diagnostics::Traffic::kPoints);
  // Writes a PINGREQ unless one is unanswered (only tried: a writer holding the turn defers it).
  void AskConfirm();
  // The session in use and the highest seq the broker has answered for in it.
  Ticket Confirmed();

  // While a Gathering lives, the messages its thread Posts wait in the client's gather buffer and
  // leave in one write when it ends (or when they reach 64 KB): an uplink turn's points and log
  // records cost one system call and wake the broker once, instead of one of each per message.
  // A PINGREQ written meanwhile (any thread) takes them along ahead of it, so a confirmation only
  // ever covers messages on the wire; Posts held for a link that goes are dropped with it (their
  // tickets are never confirmed). QoS 0 Sends of its thread stay together in the socket (MSG_MORE
  // over plain TCP, the socket corked under TLS); each still returns once written to the socket.
  // Gatherings of several threads may overlap: a write of another thread, or the end of its
  // gathering, may let out what this one holds so far (less gathering, never a stall). A Gathering
  // belongs to the thread that made it and ends there; keep one only across publishes, never
  // across a wait.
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
  // A Gathering's two halves, for holders that cannot keep the guard; each Begin needs one End on
  // the same thread. Both act on the link of the moment and take no lock of their own.
  void BeginGathering();
  void EndGathering();

 private:
  friend utils::Result<std::unique_ptr<Mqtt>> NewMqtt(std::vector<utils::HostPort>, const std::string&,
                                                     const std::string&, Timing, const tls::Options&);
  Mqtt(std::vector<utils::HostPort> nodes, std::string username, std::string password, Timing timing,
       tls::Options tlsOptions);

  // One connection attempt to nodes_[node] with the fixed settings: stream, CONNECT, CONNACK, all
  // within Timing::connect and cut short by Close; on success the link is up, its reader runs and
  // the node is the one in use. The error is the text NewMqtt reports. Called under lifeMutex_,
  // after the previous reader has ended.
  utils::Status connect(std::size_t node);
  // Subscribes to `filter` on `stream`, waiting for the SUBACK: the error Message reports.
  utils::Status subscribe(const std::shared_ptr<Stream>& stream, const std::string& filter, int qos);
  // Makes every routed subscription again on a new link (supervisor thread).
  void resubscribe();
  // Ends the link on `stream` if it is still the current one: shuts the stream down (its reader and
  // writers return), logs "消息队列连接错误,<why>" and has the supervisor reconnect. False when the
  // link had already gone (nothing logged).
  bool drop(const std::shared_ptr<Stream>& stream, std::string_view why);
  // The link in use, or null when not connected.
  std::shared_ptr<Stream> current();
  // Writes one whole packet in the write turn, waiting for the turn and the socket until `deadline`.
  utils::Status writePacket(Stream& stream, std::span<const iovec> parts, std::chrono::steady_clock::time_point deadline,
                            diagnostics::Traffic kind);
  // In the write turn: the Posts gathered for `stream` as one part (empty when none, or when they
  // are for another link; those are dropped once their session has ended).
  iovec gatheredFor(const Stream& stream);
  // In the write turn: writes `parts` (nothing when empty); `withGathered`: they include the
  // gather buffer, which is emptied: its bytes are then on the wire or lost with the link (the
  // caller drops it on an error).
  utils::Status writeGathered(Stream& stream, std::span<const iovec> parts, std::chrono::steady_clock::duration stall,
                              bool more, bool withGathered);
  // A packet identifier in use neither by a waiter nor by a post; called under ackMutex_.
  std::uint16_t freeId();
  // Writes a PINGREQ, counted and timed, unless `onlyFirst` and one is unanswered; the write turn
  // only tried (a writer with the turn sends a packet anyway).
  utils::Status writePing(Stream& stream, bool onlyFirst);
  // Waits for the acknowledgement of `id`, reserved in session `session`, until `deadline` or the
  // end of that session, and releases the id: its code, kNoAck when the time ran out, kAckLost when
  // the link went first.
  static constexpr int kNoAck = -1;
  static constexpr int kAckLost = -2;
  int awaitAck(std::uint16_t id, std::uint64_t session, std::chrono::steady_clock::time_point deadline);
  void read(std::shared_ptr<Stream> stream, std::unique_ptr<Decoder> decoder);  // the reader thread
  // One packet from the broker; false when the link must end.
  bool handle(Packet& packet, const std::shared_ptr<Stream>& stream);
  void keepAlive();
  // Whether the oldest PINGREQ's answer is overdue: not within Timing::pingTimeout of the ping
  // reaching the peer (its bytes acknowledged), or, while it waits behind earlier bytes in the
  // socket, no byte acknowledged for that long. A narrow link drains a backlog ahead of a ping in
  // its own time; a link on which nothing moves is given up.
  bool pingOverdue(const Stream& stream, std::int64_t now);
  // Ends the acknowledgement session: every waiter of the link that went stops waiting.
  void endSession();
  // After an answer: moves confirmed_ as far as every ticket up to it is answered, and notes a QoS 1
  // post left behind. Under ackMutex_.
  void settle(std::int64_t now);
  void supervise();
  void deliver();

  // The broker's nodes in the order given: the first that answers is used; a lost link moves on to
  // the next, round the list.
  const std::vector<utils::HostPort> nodes_;
  std::atomic<std::size_t> node_{0};  // atomic: index of the node in use (written by connect)
  const std::string username_;
  const std::string password_;
  const Timing timing_;
  const tls::Options tls_;

  // Signalled once by Close and never reset: ends a connect attempt's waits (an eventfd).
  const int cancel_;

  // Supervisor: reconnects and keeps the link alive.
  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  bool lost_ = false;               // guarded by stateMutex_: the connection broke, reconnect
  bool givenUp_ = false;            // guarded by stateMutex_: the last link was dropped by this side's deadlines
  std::atomic<bool> closed_{false};  // written under stateMutex_: Close called, stay down
  bool stopping_ = false;           // guarded by stateMutex_: the destructor runs

  // Connecting and ending links: held across a connect attempt (bounded by Timing::connect; Close
  // shuts the attempt's stream down first) and while a link's reader is joined.
  std::mutex lifeMutex_;
  std::thread reader_;  // guarded by lifeMutex_: the current link's reader

  std::mutex linkMutex_;               // innermost: only pointer and flag changes under it
  std::shared_ptr<Stream> link_;       // guarded by linkMutex_: the stream being set up or in use
  bool connected_ = false;             // guarded by linkMutex_: link_ has passed CONNACK
  std::atomic<bool> up_{false};        // connected_, for IsConnected without the lock

  // Whole packets leave one at a time: a writer takes the turn (waiting for it at most until its
  // deadline) and keeps it while one packet is written. A turn lasts one socket write, so a writer
  // that finds it taken spins briefly before it sleeps on writeFree_: line workers publishing
  // together would otherwise sleep and be woken for a few microseconds' wait. An atomic flag
  // rather than a timed mutex, whose steady-clock wait ThreadSanitizer cannot follow.
  class WriteTurn;
  std::atomic<bool> writing_{false};  // a writer has the turn (sequentially consistent, see WriteTurn)
  std::atomic<int> turnSleepers_{0};  // writers asleep on writeFree_ or about to be
  std::mutex writeMutex_;             // only for writeFree_'s waits and wake-ups
  std::condition_variable writeFree_;
  std::string header_;    // used only by the writer with the turn: the PUBLISH up to its payload
  // The Posts of a gathering not yet written, whole packets in ticket order, and the link they are
  // for; used only by the writer with the turn.
  std::string gathered_;
  std::shared_ptr<Stream> gatheredOn_;
  std::uint64_t gatheredSession_ = 0;  // the session of gatheredOn_
  // What gathered_ holds by kind, counted as sent once it is written; used only by the writer with
  // the turn.
  struct Tally {
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
  };
  std::array<Tally, diagnostics::kTrafficKinds> gatheredTally_{};
  // The process's uplink traffic: every packet written, counted once the socket has taken it.
  diagnostics::UplinkTraffic& traffic_;
  std::atomic<std::int64_t> lastSent_{0};  // steady-clock ns of the last packet written
  std::atomic<std::int64_t> pingSent_{0};  // steady-clock ns of the oldest PINGREQ without answer, or 0 (set under ackMutex_)
  std::atomic<std::int64_t> lastReceived_{0};  // steady-clock ns of the last bytes read from the broker
  const std::chrono::milliseconds tick_;       // the supervisor's pace between liveness checks
  std::atomic<int> sendsBusy_{0};          // Sends under way, for Close's quiesce

  // Packet identifiers awaiting their acknowledgement (PUBACK, SUBACK); guarded by ackMutex_.
  std::mutex ackMutex_;
  std::condition_variable ackCv_;
  std::map<std::uint16_t, int> waiting_;  // id -> the acknowledgement's code, -1 until it comes
  std::set<std::uint16_t> abandoned_;     // ids whose Send gave up waiting: a late ack is dropped
  std::uint16_t nextId_ = 0;
  bool acksEnded_ = false;                // Close has ended every wait for an acknowledgement
  std::uint64_t session_ = 0;  // counts links ended: a waiter whose session has passed stops waiting
  std::uint64_t seq_ = 0;        // the last ticket given (Post, PINGREQ)
  // The highest ticket up to which the broker answered for every one: never past a QoS 1 post still
  // awaiting its PUBACK (a later one's answer does not vouch for it).
  std::uint64_t confirmed_ = 0;
  std::uint64_t answered_ = 0;  // the highest ticket answered (PUBACK or PINGRESP)
  std::uint64_t acked_ = 0;     // the highest QoS 1 post acknowledged (PUBACK)
  std::map<std::uint16_t, std::uint64_t> posted_;      // QoS 1 posts awaiting their PUBACK: id -> seq
  std::map<std::uint64_t, std::uint16_t> unanswered_;  // the same by seq, oldest first
  // Steady-clock ns since a later QoS 1 post was acknowledged while the oldest one still waits; 0:
  // none such. A broker acknowledges QoS 1 posts in the order it received them (some route them to
  // queues that confirm out of order, but within moments), so one left behind for Timing::publish was
  // lost on the way (a middlebox took its bytes and dropped them): the link ends, and the posts not
  // acknowledged go again from their keeper.
  std::int64_t skippedSince_ = 0;
  struct Ping {
    std::uint64_t seq;
    std::int64_t sent;       // steady-clock ns of its write
    std::uint64_t end;       // the stream's byte count through it (Stream::BytesWritten)
    std::uint64_t acked;     // the stream's acknowledged bytes when last looked at
    std::int64_t moved;      // steady-clock ns when those last grew (or its write)
    std::int64_t left = 0;   // steady-clock ns when it was seen acknowledged by the peer; 0: not yet
  };
  std::deque<Ping> pings_;  // PINGREQs awaiting their PINGRESP, oldest first

  // Subscribed messages waiting for their handlers (at most kInboundDepth); guarded by inboundMutex_.
  std::mutex inboundMutex_;
  std::condition_variable inboundCv_;  // a message arrived, or stop
  std::condition_variable roomCv_;     // a handler took a message, or stop
  std::deque<mqtt::Message> inbound_;
  bool inboundStop_ = false;  // guarded by inboundMutex_: the destructor ends delivery

  struct Route {
    std::uint64_t id;  // tells a route from another of the same filter
    std::string filter;
    int qos;
    MessageHandler handler;
  };
  std::mutex routesMutex_;  // guards routes_ and nextRoute_
  std::vector<Route> routes_;
  std::uint64_t nextRoute_ = 0;

  std::thread supervisor_;  // started last in the constructor
  std::thread delivery_;
};

// Connects to the first of `nodes` that answers, in order: tcp://host:port, or ssl://host:port when
// `tlsOptions.enabled` (each node's certificate checked against its own name; a warning at every
// connect and reconnect with `insecure`). A link lost later moves on to the next node, round the
// list, with the back-off after each full round. Failure, when no node answers:
// "消息队列连接错误,<the client's reason>", with the certificate check's reason after a failed TLS
// handshake (with several nodes, each node's reason after its name, separated by "; "); no retry
// here (reconnects apply only to a connection that was once up). When a later node answers, the
// failures of those before it are logged in that form.
utils::Result<std::unique_ptr<Mqtt>> NewMqtt(std::vector<utils::HostPort> nodes, const std::string& username,
                                             const std::string& password, Timing timing = {},
                                             const tls::Options& tlsOptions = {});
// One node: `host` is a single host name or address (not a list).
utils::Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, std::int64_t port, const std::string& username,
                                             const std::string& password, Timing timing = {},
                                             const tls::Options& tlsOptions = {});

// MQTT topic filter matching: "+" one level, "#" the rest.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mqtt
