#include "conn/mqtt/mqtt.h"

#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::MqttSubscriber;

TEST(MqttTest, SendPublishesExactPayloads) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "data/#");
  ASSERT_TRUE(sub.ready());
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();

  EXPECT_TRUE((*conn)->Send("data/default/dev1", R"({"id":"dev1"})").ok());
  EXPECT_TRUE((*conn)->Send("data/default/empty", "").ok());
  const auto got = sub.wait_for(2, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "data/default/dev1");
  EXPECT_EQ(got[0].payload, R"({"id":"dev1"})");
  EXPECT_EQ(got[1].topic, "data/default/empty");
  EXPECT_EQ(got[1].payload, "");
}

// Gatherings of two threads overlap: each Send still succeeds, and every message arrives, in each
// thread's order, once its gathering has ended (with nothing else sent after it).
TEST(MqttTest, GatheredPublishesAllArriveInOrder) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "logs/#");
  ASSERT_TRUE(sub.ready());
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& client = **conn;

  {
    auto first = client.Gather();
    EXPECT_TRUE(client.Send("logs/a", "a1").ok());
    std::thread other([&] {
      auto second = client.Gather();
      EXPECT_TRUE(client.Send("logs/b", "b1").ok());
      EXPECT_TRUE(client.Send("logs/b", "b2").ok());
    });
    other.join();  // the second gathering ends while the first still holds
    EXPECT_TRUE(client.Send("logs/a", "a2").ok());
  }

  const auto got = sub.wait_for(4, 5s);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> a, b;
  for (const auto& m : got) (m.topic == "logs/a" ? a : b).push_back(m.payload);
  EXPECT_EQ(a, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(b, (std::vector<std::string>{"b1", "b2"}));
}

// Writers of several threads share the socket one whole packet at a time. Large packets keep the
// turn long enough for the others to sleep on it, small ones make them meet while spinning: every
// message arrives whole, in each thread's order, and no Send times out waiting for its turn.
TEST(MqttTest, SendsOfManyThreadsArriveWholeAndInOrder) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "turn/#");
  ASSERT_TRUE(sub.ready());
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  constexpr int kThreads = 4, kEach = 60;
  auto payload = [](int t, int i) {
    return std::to_string(i) + ":" + std::string(i % 10 == 0 ? 300'000 : 40 + t, static_cast<char>('a' + t));
  };
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!(*conn)->Send("turn/" + std::to_string(t), payload(t, i)).ok()) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed, 0);

  const auto got = sub.wait_for(kThreads * kEach, 20s);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    const int t = m.topic.back() - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << m.topic;
    EXPECT_EQ(m.payload, payload(t, next[t])) << m.topic << " message " << next[t];
    ++next[t];
  }
}

TEST(MqttTest, MessageRoutesMatchingTopicsOnly) {
  Mosquitto broker;
  std::atomic<int> commands{0}, other{0};
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE((*conn)->Message("cmd/+", [&](mqtt::Mqtt&, const mqtt::Message& m) {
                       if (m.payload == "go") ++commands;
                     }).ok());
  ASSERT_TRUE((*conn)->Message("other", [&](mqtt::Mqtt&, const mqtt::Message&) { ++other; }).ok());
  ASSERT_TRUE((*conn)->Send("cmd/a", "go").ok());
  ASSERT_TRUE((*conn)->Send("cmd/b", "go").ok());
  EXPECT_TRUE(testsupport::wait_until([&] { return commands == 2; }, 5s));
  EXPECT_EQ(other, 0);
}

TEST(MqttTest, Credentials) {
  Mosquitto broker({"driver", "p@ss/w:rd"});
  auto bad = mqtt::NewMqtt(broker.host(), broker.port(), "driver", "wrong");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("消息队列连接错误,", 0), 0u) << bad.error();
  EXPECT_EQ(bad.error().find("wrong"), std::string::npos) << bad.error();

  auto anonymous = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  EXPECT_FALSE(anonymous.ok());

  auto good = mqtt::NewMqtt(broker.host(), broker.port(), "driver", "p@ss/w:rd");
  EXPECT_TRUE(good.ok()) << good.error();
}

TEST(MqttTest, NoBrokerFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  auto conn = mqtt::NewMqtt("127.0.0.1", testsupport::free_port(), "", "");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().rfind("消息队列连接错误,", 0), 0u) << conn.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A broker list: the first node that answers is used; a lost link goes on to the next node round
// the list, passing over a dead one without a back-off pause (only a whole failed round waits).
TEST(MqttTest, BrokerListUsesTheFirstNodeThatAnswersAndGoesRoundOnALoss) {
  Mosquitto a;
  Mosquitto b;
  const utils::HostPort dead{"127.0.0.1", testsupport::free_port()};
  const utils::HostPort nodeA{a.host(), a.port()};
  const utils::HostPort nodeB{b.host(), b.port()};
  mqtt::Timing timing;
  timing.reconnectFirst = 20s;  // a pause between nodes would show
  auto conn = mqtt::NewMqtt({dead, nodeA, nodeB}, "", "", timing);
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& m = **conn;
  EXPECT_EQ(m.Node(), nodeA.Text());

  testing::internal::CaptureStderr();
  a.stop();
  EXPECT_TRUE(testsupport::wait_until([&] { return m.IsConnected() && m.Node() == nodeB.Text(); }, 5s)) << m.Node();
  ASSERT_TRUE(a.start());
  b.stop();
  // From B round to the dead node, then A: two attempts, no pause.
  EXPECT_TRUE(testsupport::wait_until([&] { return m.IsConnected() && m.Node() == nodeA.Text(); }, 5s)) << m.Node();

  MqttSubscriber sub(a, "data/#");
  ASSERT_TRUE(sub.ready());
  ASSERT_TRUE(m.Send("data/p/dev1", "on a", 1).ok());
  EXPECT_EQ(sub.wait_for(1, 5s).size(), 1u);
  // The connect is logged once the subscriptions are made again, after the client shows as
  // connected: read the log once a message has gone both ways since.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("消息队列重连失败,第1次," + dead.Text()), std::string::npos) << err;
  EXPECT_NE(err.find("消息队列已连接 " + nodeA.Text()), std::string::npos) << err;
}

TEST(MqttTest, BrokerListWithNoNodeAnsweringNamesEachFailure) {
  const utils::HostPort first{"127.0.0.1", testsupport::free_port()};
  const utils::HostPort second{"127.0.0.1", testsupport::free_port()};
  auto conn = mqtt::NewMqtt({first, second}, "", "");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().rfind("消息队列连接错误," + first.Text() + " MQTT error [-1]", 0), 0u) << conn.error();
  EXPECT_NE(conn.error().find("; " + second.Text() + " MQTT error [-1]"), std::string::npos) << conn.error();
}

// A peer that takes the TCP connection and never answers the MQTT connect.
TEST(MqttTest, SilentBrokerEndsAtTheConnectTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  mqtt::Timing timing;
  timing.connect = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto conn = mqtt::NewMqtt("127.0.0.1", ntohs(addr.sin_port), "", "", timing);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().rfind("消息队列连接错误,", 0), 0u) << conn.error();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(MqttTest, SurvivesABrokerRestart) {
  Mosquitto broker;
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& m = **conn;

  testing::internal::CaptureStderr();
  broker.stop();
  ASSERT_TRUE(testsupport::wait_until([&] { return !m.IsConnected(); }, 5s));
  const utils::Status down = m.Send("data/p/dev1", "x");
  EXPECT_FALSE(down.ok());  // refused at once, not blocked
  ASSERT_TRUE(broker.start()) << broker.log();
  EXPECT_TRUE(testsupport::wait_until([&] { return m.IsConnected(); }, 10s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("消息队列连接错误,"), std::string::npos) << err;

  MqttSubscriber sub(broker, "data/#");
  ASSERT_TRUE(sub.ready());
  ASSERT_TRUE(m.Send("data/p/dev1", "after").ok());
  const auto got = sub.wait_for(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "after");
}

// QoS 1 waits for the broker's acknowledgement; both levels arrive.
TEST(MqttTest, SendAtBothLevels) {
  Mosquitto broker;
  MqttSubscriber sub(broker, "data/#");
  ASSERT_TRUE(sub.ready());
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*conn)->Send("data/q", std::to_string(i), i % 2).ok()) << i;
  const auto got = sub.wait_for(20, 5s);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[19].payload, "19");
}

// A broker that accepts the connection and then reads nothing: once the socket buffers are full a
// publish cannot be written, and Send gives up after the publish time instead of blocking until
// the keep-alive notices.
TEST(MqttTest, SendToABrokerThatStopsReadingEndsAfterThePublishTime) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> peer{-1};
  std::thread broker([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char connect[256];
    (void)::read(fd, connect, sizeof connect);
    const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
    (void)::write(fd, connack, sizeof connack);
    peer = fd;  // from here on nothing is read
  });

  mqtt::Timing timing;
  timing.connect = 1s;
  timing.publish = 1s;
  auto conn = mqtt::NewMqtt("127.0.0.1", ntohs(addr.sin_port), "", "", timing);
  broker.join();
  ASSERT_TRUE(conn.ok()) << conn.error();
  testing::internal::CaptureStderr();
  const std::string big(1 << 20, 'x');
  utils::Status sent;
  std::chrono::steady_clock::duration took{};
  for (int i = 0; i < 200 && sent.ok(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    sent = (*conn)->Send("data/big", big);
    took = std::chrono::steady_clock::now() - start;
  }
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "publish not completed within the time limit");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  (*conn).reset();
  ::close(peer);
  ::close(listener);
}

// The host text goes to the resolver as given: a bare IPv6 literal connects. The peer sees one
// CONNECT: MQTT 3.1.1, clean session, keep-alive 60 s, empty client id, user name and password.
TEST(MqttTest, BareIpv6LiteralConnects) {
  const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(listener);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string connect;
  std::thread broker([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) connect.assign(buffer, static_cast<std::size_t>(n));
    const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
    (void)::write(fd, connack, sizeof connack);
    (void)::read(fd, buffer, sizeof buffer);  // until the client goes
    ::close(fd);
  });
  auto conn = mqtt::NewMqtt("::1", ntohs(addr.sin6_port), "u", "pw");
  EXPECT_TRUE(conn.ok()) << conn.error();
  if (conn.ok()) (*conn).reset();
  broker.join();
  ::close(listener);
  using namespace std::string_literals;
  EXPECT_EQ(connect, "\x10\x13\x00\x04MQTT\x04\xC2\x00\x3C\x00\x00\x00\x01u\x00\x02pw"s);
}

// More messages than wait for handlers: none is held back once the handler moves again.
TEST(MqttTest, BurstBeyondTheWaitingMessagesArrivesWhole) {
  Mosquitto broker;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> got{0};
  auto sub = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  auto pub = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(sub.ok() && pub.ok());
  ASSERT_TRUE((*sub)->Message("burst/#", [&](mqtt::Mqtt&, const mqtt::Message&) {
                       std::unique_lock lock(mu);
                       cv.wait(lock, [&] { return go; });
                       ++got;
                     }, 1).ok());
  // QoS 0: the publisher's acknowledgements would wait behind the subscriber's full queue, since
  // the client library reads every connection of the process on one thread.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE((*pub)->Send("burst/x", std::to_string(i)).ok()) << i;
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testsupport::wait_until([&] { return got == 300; }, 5s)) << got;
}

TEST(MqttTest, CloseIsIdempotentAndSendAfterwardsFails) {
  Mosquitto broker;
  auto conn = mqtt::NewMqtt(broker.host(), broker.port(), "", "");
  ASSERT_TRUE(conn.ok()) << conn.error();
  (*conn)->Close();
  (*conn)->Close();
  EXPECT_FALSE((*conn)->IsConnected());
  EXPECT_FALSE((*conn)->Send("data/p/dev1", "x").ok());
}

}  // namespace
