// How fast the client notices a broker that stopped answering, whatever the traffic; that the
// Sends waiting on a link that went return at once; and what confirms a posted message. The peers: a scripted broker socket (frozen:
// reads and answers nothing more; deaf: reads nothing either) and a real mosquitto under SIGSTOP.

#include "conn/mqtt/mqtt.h"
#include "diagnostics/metrics.h"

#include "support/mosquitto.h"
#include "support/process.h"
#include "support/scripted_broker.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ScriptedBroker;
using testsupport::ScriptedPeer;

enum class Mode { kAnswer, kSilent, kDeaf };

// A broker as the test says, switched at any time: answering (PINGRESP, PUBACK), frozen (reads
// everything, answers nothing) or deaf (reads nothing either: its kernel's buffers fill). Each
// connection is served until the client ends it (then the next is taken) or the test cuts it.
struct Peer {
  std::atomic<Mode> mode{Mode::kAnswer};
  std::atomic<bool> cut{false};
  std::atomic<int> publishes{0};
  std::atomic<int> publishesAtFirstPing{-1};  // PUBLISHes read before the first PINGREQ
  std::atomic<bool> over{false};
  ScriptedBroker broker{[this](ScriptedPeer& peer) { serve(peer); }};

  ~Peer() { over = true; }
  void serve(ScriptedPeer& peer) {
    peer.Send(testsupport::kConnackAccepted);
    while (!over && !cut.exchange(false)) {
      const bool deaf = mode == Mode::kDeaf;
      const std::string packet = deaf ? std::string() : peer.ReadPacket(20ms);
      if (packet.empty()) {
        pollfd p{peer.fd(), POLLRDHUP, 0};
        (void)::poll(&p, 1, deaf ? 20 : 0);
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;  // the client ended it
        continue;
      }
      const auto type = static_cast<unsigned char>(packet[0]) >> 4;
      if (type == 3) ++publishes;
      if (type == 12 && publishesAtFirstPing < 0) publishesAtFirstPing = publishes.load();
      if (mode != Mode::kAnswer) continue;
      if (type == 12) (void)peer.Send(std::string("\xd0\x00", 2));
      if (type == 3 && (packet[0] & 0x06) == 0x02) {
        // A one-byte remaining length here: the packet id follows the topic.
        const std::size_t topic = (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]);
        (void)peer.Send(std::string("\x40\x02", 2) + packet.substr(4 + topic, 2));
      }
    }
    peer.Close();
  }
};

mqtt::Timing Short() {
  mqtt::Timing t;
  t.connect = 2s;
  t.keepAlive = 1s;
  t.pingIdle = 300ms;
  t.pingTimeout = 500ms;
  return t;
}

struct LivenessCase {
  const char* name;
  mqtt::Timing timing;
  Mode fault;
  std::chrono::milliseconds publishEvery;  // 0: nothing published, the link is idle
  std::chrono::milliseconds lostWithin;
};

// The link is declared lost within the time its pings allow, counted from the fault. Publishing
// at QoS 0 keeps writing into the kernel's buffers all along, so only the missing answers tell.
TEST(MqttLiveness, ABrokerThatStopsAnsweringIsDeclaredLost) {
  const LivenessCase cases[] = {
      {"frozen, QoS 0 stream", Short(), Mode::kSilent, 50ms, 2500ms},
      {"deaf, QoS 0 stream", Short(), Mode::kDeaf, 50ms, 2500ms},
      {"frozen, idle link", Short(), Mode::kSilent, 0ms, 3500ms},
      // The defaults: a point a second, as a small driver publishes; lost within 15 s.
      {"frozen, defaults", mqtt::Timing{}, Mode::kSilent, 1000ms, 15000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto conn = mqtt::NewMqtt("127.0.0.1", peer.broker.port(), "", "", c.timing);
    ASSERT_TRUE(conn.ok()) << conn.error();
    mqtt::Mqtt& m = **conn;
    // Answered for a while: the link stays up while the broker answers its pings.
    if (c.publishEvery > 0ms) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m.Send("data/p/d", "x").ok());
        std::this_thread::sleep_for(c.publishEvery);  // the publishing pace
      }
    }
    ASSERT_TRUE(m.IsConnected());
    testing::internal::CaptureStderr();
    peer.mode = c.fault;
    const auto faulted = Clock::now();
    // The client connects again at once after a loss: the peer's second connection marks it.
    const auto lost = [&] { return peer.broker.accepted() > 1; };
    while (!lost() && Clock::now() - faulted < c.lostWithin + 5s) {
      if (c.publishEvery > 0ms) (void)m.Send("data/p/d", "x");
      (void)testsupport::wait_until(lost, c.publishEvery > 0ms ? c.publishEvery : std::chrono::milliseconds(100));
    }
    const auto took = Clock::now() - faulted;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lost());
    EXPECT_LT(took, c.lostWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(log.find("消息队列连接错误,no answer to PINGREQ in time"), std::string::npos) << log;
    peer.mode = Mode::kAnswer;
  }
}

// A real broker frozen: its kernel still takes every byte. Thawed, the client connects again.
TEST(MqttLiveness, AFrozenMosquittoIsDeclaredLostAndRejoinedWhenThawed) {
  testsupport::Mosquitto broker;
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "", Short());
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& m = **conn;
  testing::internal::CaptureStderr();
  broker.signal(SIGSTOP);
  const auto frozen = Clock::now();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        (void)m.Send("data/p/d", "x");
        return !m.IsConnected();
      },
      2500ms));
  const auto took = Clock::now() - frozen;
  broker.signal(SIGCONT);
  EXPECT_TRUE(testsupport::wait_until([&] { return m.IsConnected(); }, 10s));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 2500ms);
}

// Sends waiting for their PUBACKs all return as soon as the link goes, not at their deadline.
TEST(MqttLiveness, ADroppedLinkWakesEveryWaitingSendAtOnce) {
  Peer peer;
  mqtt::Timing t = Short();
  t.publish = 10s;
  t.keepAlive = 60s;
  t.pingIdle = 60s;  // no ping: the cut alone ends the link
  auto conn = mqtt::NewMqtt("127.0.0.1", peer.broker.port(), "", "", t);
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& m = **conn;
  peer.mode = Mode::kSilent;
  std::vector<std::future<utils::Status>> sends;
  for (int i = 0; i < 4; ++i) {
    sends.push_back(std::async(std::launch::async, [&m, i] { return m.Send("data/p/d" + std::to_string(i), "x", 1); }));
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.publishes == 4; }, 5s));
  testing::internal::CaptureStderr();
  const auto cut = Clock::now();
  peer.cut = true;
  for (auto& s : sends) {
    ASSERT_EQ(s.wait_for(3s), std::future_status::ready);
    const utils::Status got = s.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "MQTT error [-3]: Disconnected");
    EXPECT_EQ(got.failure().kind, utils::ErrorKind::kPort);
  }
  EXPECT_LT(Clock::now() - cut, 3s);
  (void)testing::internal::GetCapturedStderr();
}

// A posted message counts as delivered only once an answer written after it came back: its PUBACK
// at QoS 1, the PINGRESP to a PINGREQ asked for after it at QoS 0. A broker that answers nothing
// confirms nothing, and when its link is declared lost the tickets stay unconfirmed for good.
TEST(MqttConfirm, OnlyAnAnswerAfterAMessageConfirmsIt) {
  for (const int qos : {0, 1}) {
    for (const bool answering : {true, false}) {
      SCOPED_TRACE("QoS " + std::to_string(qos) + (answering ? ", answering" : ", frozen"));
      Peer peer;
      auto conn = mqtt::NewMqtt("127.0.0.1", peer.broker.port(), "", "", Short());
      ASSERT_TRUE(conn.ok()) << conn.error();
      mqtt::Mqtt& m = **conn;
      if (!answering) peer.mode = Mode::kSilent;
      testing::internal::CaptureStderr();
      const auto ticket = m.Post("data/p/d", "x", qos);
      ASSERT_TRUE(ticket.ok()) << ticket.error();
      m.AskConfirm();
      const auto confirmed = [&] {
        const mqtt::Mqtt::Ticket c = m.Confirmed();
        return c.session == ticket->session && c.seq >= ticket->seq;
      };
      if (answering) {
        EXPECT_TRUE(testsupport::wait_until(confirmed, 3s));
      } else {
        // Declared lost: the client is at once on its next connection.
        ASSERT_TRUE(testsupport::wait_until([&] { return peer.broker.accepted() > 1; }, 3s));
        EXPECT_FALSE(confirmed());
        EXPECT_NE(m.Confirmed().session, ticket->session);
      }
      (void)testing::internal::GetCapturedStderr();
    }
  }
}

// A gathering holds its Posts back to write them at once; a PINGREQ written meanwhile by another
// thread takes them along ahead of it, so its answer vouches only for messages on the wire. Posts
// still held when their link goes are never confirmed.
TEST(MqttConfirm, GatheredPostsLeaveAheadOfAnyPingAndAreConfirmedOnlyOnceWritten) {
  Peer peer;
  auto conn = mqtt::NewMqtt("127.0.0.1", peer.broker.port(), "", "", Short());
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& m = **conn;
  testing::internal::CaptureStderr();
  m.BeginGathering();
  const auto first = m.Post("data/p/d", "a", 0);
  const auto second = m.Post("data/p/d", "b", 1);
  ASSERT_TRUE(first.ok() && second.ok());
  std::async(std::launch::async, [&] { m.AskConfirm(); }).wait();
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return m.Confirmed().session == second->session && m.Confirmed().seq >= second->seq; }, 3s));
  // The second Post's PUBACK may confirm before the broker has read the PINGREQ.
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.publishesAtFirstPing >= 0; }, 3s));
  EXPECT_EQ(peer.publishesAtFirstPing, 2);

  const auto held = m.Post("data/p/d", "c", 0);
  ASSERT_TRUE(held.ok());
  peer.cut = true;
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.broker.accepted() > 1 && m.IsConnected(); }, 5s));
  m.EndGathering();
  std::async(std::launch::async, [&] { m.AskConfirm(); }).wait();
  EXPECT_TRUE(testsupport::wait_until([&] { return m.Confirmed().seq > held->seq; }, 3s));
  EXPECT_NE(m.Confirmed().session, held->session);
  EXPECT_EQ(peer.publishes, 2) << "a Post gathered for a link that went reached another";
  (void)testing::internal::GetCapturedStderr();
}

// A broker that takes each connection and then stops answering: each link is given up by the
// client's ping deadline soon after its connect. The client backs off further after each such
// connect rather than reconnecting at once every time (which would loop, and send a backlog again
// each time, on a link too slow for its deadlines).
TEST(MqttReconnect, ALinkGivenUpSoonAfterItsConnectBacksOff) {
  ScriptedBroker broker([](ScriptedPeer& peer) {
    peer.Send(testsupport::kConnackAccepted);
    while (true) {  // reads, answers nothing
      (void)peer.ReadPacket(100ms);
      pollfd p{peer.fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;  // the client ended it
    }
  });
  mqtt::Timing t;
  t.keepAlive = 1s;  // a PINGREQ after a second of silence, given up half a second later
  t.pingIdle = 300ms;
  t.pingTimeout = 500ms;
  testing::internal::CaptureStderr();
  auto conn = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "", t);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // Each link lasts about 1.5 s; the pauses after them are drawn from 0.5-1 s, then 1-2 s: the third
  // connect comes 4.5 s after the first at the soonest (without the back-off, after about 3 s).
  const auto start = Clock::now();
  const bool third = testsupport::wait_until([&] { return broker.accepted() >= 3; }, 12s);
  const auto took = Clock::now() - start;
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(third);
  EXPECT_GE(took, 4000ms);
}

// The process's uplink traffic counts each packet by kind once the socket has taken it: gathered
// Posts when their write goes out, never those dropped with a link that went.
TEST(MqttTraffic, EveryPacketIsCountedByKindOnceWritten) {
  using diagnostics::Traffic;
  const diagnostics::UplinkTraffic& traffic = diagnostics::Metrics::Global().Uplink();
  std::array<std::uint64_t, diagnostics::kTrafficKinds> bytes{}, messages{};
  const std::uint64_t received = traffic.BytesReceived();
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    bytes[k] = traffic.Bytes(static_cast<Traffic>(k));
    messages[k] = traffic.Messages(static_cast<Traffic>(k));
  }
  const auto sent = [&](Traffic kind) {
    const auto k = static_cast<std::size_t>(kind);
    return std::pair{traffic.Messages(kind) - messages[k], traffic.Bytes(kind) - bytes[k]};
  };
  using Sent = std::pair<std::uint64_t, std::uint64_t>;  // messages, bytes

  Peer peer;
  mqtt::Timing quiet;  // no ping but those asked for
  quiet.pingIdle = 60s;
  auto conn = mqtt::NewMqtt("127.0.0.1", peer.broker.port(), "", "", quiet);
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& m = **conn;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sent(Traffic::kConnects), (Sent{1, mqtt::EncodeConnect("", "", 60).size()}));

  // PUBLISH of topic "data/p/d" (2 + 8 bytes) with a one-byte payload: 2 + 10 + 1 bytes.
  m.BeginGathering();
  ASSERT_TRUE(m.Post("data/p/d", "a", 0).ok());
  ASSERT_TRUE(m.Post("data/p/d", "b", 0, Traffic::kRecords).ok());
  EXPECT_EQ(sent(Traffic::kPoints), (Sent{0, 0})) << "counted while still gathered";
  m.EndGathering();
  EXPECT_EQ(sent(Traffic::kPoints), (Sent{1, 13}));
  EXPECT_EQ(sent(Traffic::kRecords), (Sent{1, 13}));
  m.AskConfirm();
  EXPECT_EQ(sent(Traffic::kPings), (Sent{1, 2}));
  ASSERT_TRUE(testsupport::wait_until([&] { return traffic.BytesReceived() - received == 4 + 2; }, 3s));

  // Gathered for a link that goes: never written, never counted.
  m.BeginGathering();
  ASSERT_TRUE(m.Post("data/p/d", "c", 0).ok());
  peer.cut = true;
  ASSERT_TRUE(testsupport::wait_until([&] { return peer.broker.accepted() > 1 && m.IsConnected(); }, 5s));
  m.EndGathering();
  EXPECT_EQ(sent(Traffic::kPoints), (Sent{1, 13}));
  EXPECT_EQ(sent(Traffic::kConnects).first, 2u);
  (void)testing::internal::GetCapturedStderr();
}

}  // namespace
