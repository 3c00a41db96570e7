// The rules a kept MQTT client follows, shown against a broker played by the test (packets no real
// broker sends) and against mosquitto: a broken or hostile stream ends the link at the packet that
// breaks the rules, a bad topic never leaves the client, subscriptions outlive a reconnect, and
// Close never waits behind a connect attempt.

#include "conn/mqtt/mqtt.h"

#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/scripted_broker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::kConnackAccepted;
using testsupport::Mosquitto;
using testsupport::MqttSubscriber;
using testsupport::ScriptedBroker;
using testsupport::ScriptedPeer;
using testsupport::wait_until;

using Clock = std::chrono::steady_clock;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// After an accepted connection, the broker sends one packet that breaks the rules, and leaves the
// connection open: the client ends the link at once (at the header when the header shows it),
// instead of waiting for a body that may never come or taking what no broker may send.
TEST(MqttClientRulesTest, APacketThatBreaksTheRulesEndsTheLink) {
  const struct {
    const char* name;
    std::string packet;
  } cases[] = {
      {"PUBLISH announcing 268 MB", "\x30\xFF\xFF\xFF\x7F"s},
      {"PUBACK announcing three bytes", "\x40\x03"s},
      {"PINGRESP announcing a body", "\xD0\x05"s},
      {"SUBACK without its code", "\x90\x02\x00\x01"s},
      {"PUBLISH whose topic is not UTF-8", "\x30\x06\x00\x02\xC3\x28hi"s},
      {"PUBLISH to a wildcard topic", "\x30\x06\x00\x02" "a#hi"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker([&](ScriptedPeer& peer) {
      peer.Send(kConnackAccepted);
      peer.Send(c.packet);
    });
    testing::internal::CaptureStderr();
    {
      auto conn = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "");
      ASSERT_TRUE(conn.ok()) << conn.error();
      EXPECT_TRUE(wait_until([&] { return !(*conn)->IsConnected(); }, 3s));
      (*conn)->Close();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("消息队列连接错误,MQTT error [-1]: malformed packet"), std::string::npos) << log;
  }
}

// The answer to CONNECT is checked at its header too: a CONNACK announcing 268 MB fails the connect
// at once, not at the connect deadline.
TEST(MqttClientRulesTest, AnOversizedConnackFailsTheConnectAtOnce) {
  ScriptedBroker broker([](ScriptedPeer& peer) { peer.Send("\x20\xFF\xFF\xFF\x7F"s); });
  mqtt::Timing timing;
  timing.connect = 10s;
  const auto start = Clock::now();
  auto conn = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "", timing);
  EXPECT_FALSE(conn.ok());
  EXPECT_LT(Clock::now() - start, 5s);
}

// Topics no broker may take are refused before a byte is written, with the reason; the link stays
// up (a broker closes the connection on them, and a device id in a topic would cost a reconnect on
// every poll) and the next good message goes through.
TEST(MqttClientRulesTest, BadTopicsAreRefusedLocallyAndTheLinkStaysUp) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "data/#");
  ASSERT_TRUE(sub.ready());
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& client = **conn;
  testing::internal::CaptureStderr();
  const std::string bad[] = {"data/p/a+b", "data/p/#", "data/p/a\0b"s, "data/p/\xC3\x28", ""};
  for (const std::string& topic : bad) {
    for (const int qos : {0, 1}) {
      const utils::Status sent = client.Send(topic, "x", qos);
      ASSERT_FALSE(sent.ok()) << topic;
      EXPECT_EQ(sent.error().rfind("MQTT error [-1]: invalid topic: ", 0), 0u) << sent.error();
    }
  }
  ASSERT_TRUE(client.Send("data/p/good", "after", 1).ok());
  const auto got = sub.wait_for(1, 5s);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/p/good");
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(log.find("消息队列连接错误"), std::string::npos) << log;
}

// With a clean session the broker forgets subscriptions with the connection: the client makes them
// again after a reconnect.
TEST(MqttClientRulesTest, SubscriptionsOutliveAReconnect) {
  Mosquitto broker;
  mqtt::Timing timing;
  timing.reconnectFirst = 100ms;
  timing.reconnectLongest = 200ms;
  std::atomic<int> got{0};
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "", timing);
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE((*conn)->Message("cmd/#", [&](mqtt::Mqtt&, const mqtt::Message&) { ++got; }).ok());

  testing::internal::CaptureStderr();
  broker.stop();
  ASSERT_TRUE(wait_until([&] { return !(*conn)->IsConnected(); }, 5s));
  ASSERT_TRUE(broker.start()) << broker.log();
  ASSERT_TRUE(wait_until([&] { return (*conn)->IsConnected(); }, 10s));
  (void)testing::internal::GetCapturedStderr();

  // The subscription follows CONNACK: publish until it is in place.
  auto pub = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(pub.ok()) << pub.error();
  for (int i = 0; i < 50 && got == 0; ++i) {
    ASSERT_TRUE((*pub)->Send("cmd/x", "go", 1).ok());
    (void)wait_until([&] { return got > 0; }, 100ms);
  }
  EXPECT_GT(got, 0);
}

// A subscription the broker refuses leaves no route: a message on its topic reaches no handler.
TEST(MqttClientRulesTest, ARefusedSubscriptionLeavesNoRoute) {
  // SUBACK for the SUBSCRIBE `packet` (a one-byte remaining length: its id follows at once).
  const auto suback = [](const std::string& packet, char code) { return "\x90\x03"s + packet.substr(2, 2) + code; };
  ScriptedBroker broker([&](ScriptedPeer& peer) {
    peer.Send(kConnackAccepted);
    peer.Send(suback(peer.ReadPacket(), '\x80'));  // refused
    peer.Send(suback(peer.ReadPacket(), '\x00'));  // granted
    peer.Send("\x30\x07\x00\x03" "a/xhi"s);
    peer.Send("\x30\x07\x00\x03" "b/xhi"s);
  });
  auto conn = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  std::atomic<int> refused{0}, granted{0};
  EXPECT_FALSE((*conn)->Message("a/#", [&](mqtt::Mqtt&, const mqtt::Message&) { ++refused; }).ok());
  ASSERT_TRUE((*conn)->Message("b/#", [&](mqtt::Mqtt&, const mqtt::Message&) { ++granted; }).ok());
  // Delivered in arrival order: once b/x is here, a/x has been routed (to nobody).
  ASSERT_TRUE(wait_until([&] { return granted == 1; }, 5s));
  EXPECT_EQ(refused, 0);
}

// Whether a socket of this process is in SYN_SENT towards 127.0.0.1:port.
bool ConnectingTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "02") return true;
  }
  return false;
}

// A broker whose host stops answering SYNs (its accept queue full, as a black-holed route looks):
// the reconnect hangs in the TCP connect, and Close cuts it short instead of waiting for it.
TEST(MqttClientRulesTest, CloseDoesNotWaitForAConnectAttempt) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // one connection waits to be accepted; SYNs beyond are dropped
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  int client = -1;
  std::thread broker([&] {
    client = ::accept(listener, nullptr, nullptr);
    char connect[256];
    (void)::read(client, connect, sizeof connect);
    (void)::write(client, kConnackAccepted.data(), kConnackAccepted.size());
  });
  mqtt::Timing timing;
  timing.connect = 10s;
  timing.reconnectFirst = 50ms;
  auto conn = mqtt::NewMqtt("127.0.0.1", port, "", "", timing);
  broker.join();
  ASSERT_TRUE(conn.ok()) << conn.error();

  // Fill the accept queue, then take the connection away: the reconnect's SYN goes unanswered.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testing::internal::CaptureStderr();
  ::close(client);
  const bool hanging = wait_until([&] { return ConnectingTo(port); }, 5s);
  const auto start = Clock::now();
  (*conn)->Close();
  const auto took = Clock::now() - start;
  (void)testing::internal::GetCapturedStderr();
  ::close(filler);
  ::close(listener);
  if (!hanging) GTEST_SKIP() << "this kernel answers SYNs beyond a full accept queue";
  EXPECT_LT(took, 1s);
}

// Reconnect failures are logged with their reason, each of the first few, then at most once a
// minute.
TEST(MqttClientRulesTest, ReconnectFailuresAreLoggedFewTimes) {
  // The first connection is accepted and then closed; every later one is closed before its CONNACK.
  std::atomic<int> calls{0};
  ScriptedBroker broker([&](ScriptedPeer& peer) {
    if (calls++ == 0) peer.Send(kConnackAccepted);
    peer.Close();
  });
  mqtt::Timing timing;
  timing.reconnectFirst = 10ms;
  timing.reconnectLongest = 20ms;
  testing::internal::CaptureStderr();
  auto conn = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "", timing);
  const bool tenAttempts = conn.ok() && wait_until([&] { return broker.accepted() >= 10; }, 10s);
  if (conn.ok()) (*conn)->Close();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(tenAttempts) << broker.accepted();
  EXPECT_EQ(Count(log, "消息队列重连失败,"), 3) << log;
  EXPECT_NE(log.find("消息队列重连失败,第1次,MQTT error [-1]: TCP/TLS connect failure"), std::string::npos) << log;
}

// A link that breaks as soon as it is up, while the subscriptions are being made again on it, is
// reconnected like any other: its loss is not forgotten when the reconnect returns.
TEST(MqttClientRulesTest, LinkLostWhileResubscribingIsReconnected) {
  // The first connection takes the subscription and then ends; every later one ends right after
  // its CONNACK, before the SUBSCRIBE sent again on it is answered.
  std::atomic<int> calls{0};
  ScriptedBroker broker([&](ScriptedPeer& peer) {
    peer.Send(kConnackAccepted);
    if (calls++ == 0) {
      const std::string subscribe = peer.ReadPacket();
      if (subscribe.size() >= 4) peer.Send("\x90\x03"s + subscribe.substr(2, 2) + "\x00"s);  // SUBACK, QoS 0
    }
    peer.Close();
  });
  mqtt::Timing timing;
  timing.reconnectFirst = 10ms;
  timing.reconnectLongest = 20ms;
  testing::internal::CaptureStderr();
  auto conn = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "", timing);
  const bool subscribed = conn.ok() && (*conn)->Message("t/#", [](mqtt::Mqtt&, const mqtt::Message&) {}).ok();
  const bool reconnecting = subscribed && wait_until([&] { return broker.accepted() >= 6; }, 10s);
  if (conn.ok()) (*conn)->Close();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(subscribed) << log;
  EXPECT_TRUE(reconnecting) << "connections: " << broker.accepted() << "\n" << log;
}

}  // namespace
