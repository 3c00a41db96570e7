// MQTT over TLS against mosquitto with a TLS-only listener and certificates made here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "conn/mqtt/mqtt.h"
#include "support/byte_recorder.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::TestPki;

constexpr const char* kPassword = "s3cr3t-Pa55";

mqtt::Timing quick() {
  mqtt::Timing t;
  t.connect = 5000ms;
  return t;
}

// A message through the broker and back on the same encrypted connection.
void expect_round_trip(mqtt::Mqtt& conn) {
  std::atomic<int> got{0};
  ASSERT_TRUE(conn.Message("data/#",
                           [&](mqtt::Mqtt&, const mqtt::Message& m) {
                             if (m.payload == "{\"v\":1}") ++got;
                           })
                  .ok());
  ASSERT_TRUE(conn.Send("data/p/dev1", "{\"v\":1}").ok());
  EXPECT_TRUE(testsupport::wait_until([&] { return got == 1; }, 5s));
}

class MqttTlsTest : public ::testing::Test {
 protected:
  TestPki pki_;
};

TEST_F(MqttTlsTest, PublishesOverTlsWithPasswordAndNoSecretInTheLog) {
  Mosquitto broker({"driver", kPassword}, {pki_.server().cert, pki_.server().key});
  testing::internal::CaptureStderr();
  auto conn = mqtt::NewMqtt("localhost", broker.port(), "driver", kPassword, quick(),
                            testsupport::TestPki::Trusting(pki_.ca()));
  auto wrongCa = mqtt::NewMqtt("127.0.0.1", broker.port(), "driver", kPassword, quick(),
                               testsupport::TestPki::Trusting(pki_.otherCa()));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error() << "\n" << broker.log();
  expect_round_trip(**conn);
  ASSERT_FALSE(wrongCa.ok());
  EXPECT_EQ(wrongCa.error().find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

TEST_F(MqttTlsTest, RejectedCertificatesFailWithTheirReason) {
  const struct {
    const char* name;
    TestPki::Pair served;
    std::string ca;
    std::string host;
    std::string reason;
  } cases[] = {
      {"unknown issuer", pki_.server(), pki_.otherCa(), "127.0.0.1", "unable to get local issuer certificate"},
      {"expired", pki_.expired(), pki_.ca(), "127.0.0.1", "certificate has expired"},
      {"name mismatch", pki_.wrongName(), pki_.ca(), "localhost", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    Mosquitto broker({}, {c.served.cert, c.served.key});
    auto conn = mqtt::NewMqtt(c.host, broker.port(), "", "", quick(), testsupport::TestPki::Trusting(c.ca));
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().rfind("消息队列连接错误,", 0), 0u) << conn.error();
    EXPECT_NE(conn.error().find("certificate verify failed: " + c.reason), std::string::npos)
        << c.name << ": " << conn.error();
  }
}

TEST_F(MqttTlsTest, ClientCertificateRequiredByTheBroker) {
  Mosquitto broker({}, {pki_.server().cert, pki_.server().key, pki_.ca(), true});
  auto without = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "", quick(), testsupport::TestPki::Trusting(pki_.ca()));
  EXPECT_FALSE(without.ok());
  auto with = mqtt::NewMqtt("127.0.0.1", broker.port(), "", "", quick(),
                            testsupport::TestPki::Trusting(pki_.ca(), pki_.client()));
  ASSERT_TRUE(with.ok()) << with.error() << "\n" << broker.log();
  expect_round_trip(**with);
}

TEST_F(MqttTlsTest, InsecureConnectsToAnyCertificateAndWarns) {
  Mosquitto broker({}, {pki_.wrongName().cert, pki_.wrongName().key});
  tls::Options insecure = testsupport::TestPki::Trusting(pki_.otherCa());
  insecure.insecure = true;
  testing::internal::CaptureStderr();
  auto conn = mqtt::NewMqtt("localhost", broker.port(), "", "", quick(), insecure);
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The warning comes from the client's connected callback, before the round trip ends.
  expect_round_trip(**conn);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("TLS证书校验已关闭,MQTT ssl://localhost:" + std::to_string(broker.port())), std::string::npos)
      << log;
}

// A broker list over TLS: every attempt checks the certificate against the name listed for that node.
// A's certificate carries only "localhost", B's only "127.0.0.1", and each broker is listed under
// both names: under the other name a node is refused with the reason in the log, and the client
// goes on to the next entry.
TEST_F(MqttTlsTest, EachNodeOfAListIsCheckedAgainstItsOwnName) {
  Mosquitto a({}, {pki_.localhostOnly().cert, pki_.localhostOnly().key});
  Mosquitto b({}, {pki_.addressOnly().cert, pki_.addressOnly().key});
  const utils::HostPort aByAddress{"127.0.0.1", a.port()}, aByName{"localhost", a.port()};
  const utils::HostPort bByName{"localhost", b.port()}, bByAddress{"127.0.0.1", b.port()};
  mqtt::Timing timing = quick();
  timing.reconnectFirst = 20s;  // only a whole failed round pauses: a pause would show
  testing::internal::CaptureStderr();
  auto conn = mqtt::NewMqtt({aByAddress, aByName, bByName, bByAddress}, "", "", timing,
                            testsupport::TestPki::Trusting(pki_.ca()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  mqtt::Mqtt& m = **conn;
  EXPECT_EQ(m.Node(), aByName.Text());

  a.stop();
  EXPECT_TRUE(testsupport::wait_until([&] { return m.IsConnected() && m.Node() == bByAddress.Text(); }, 10s))
      << m.Node();
  expect_round_trip(m);
  const std::string log = testing::internal::GetCapturedStderr();
  // Refused at the start, before a later node was taken.
  const std::size_t atStart = log.find(aByAddress.Text() + " ");
  ASSERT_NE(atStart, std::string::npos) << log;
  EXPECT_NE(log.find("certificate verify failed: IP address mismatch", atStart), std::string::npos) << log;
  // Refused on the way round after A went.
  const std::string refused = "消息队列重连失败,第1次," + bByName.Text() + " ";
  const std::size_t onTheWay = log.find(refused);
  ASSERT_NE(onTheWay, std::string::npos) << log;
  EXPECT_NE(log.find("hostname mismatch", onTheWay), std::string::npos) << log;
  EXPECT_NE(log.find("消息队列已连接 " + bByAddress.Text(), onTheWay), std::string::npos) << log;
}

// With TLS on, the first bytes on the wire are a TLS handshake: no MQTT CONNECT (and so no password)
// is ever sent in the clear, not even when the handshake goes nowhere.
TEST_F(MqttTlsTest, NothingInTheClearWhenTheHandshakeGetsNoAnswer) {
  testsupport::ByteRecorder port;
  mqtt::Timing t;
  t.connect = 1000ms;
  auto conn =
      mqtt::NewMqtt("127.0.0.1", port.port(), "driver", kPassword, t, testsupport::TestPki::Trusting(pki_.ca()));
  EXPECT_FALSE(conn.ok());
  EXPECT_TRUE(port.sawTlsHandshake());
  EXPECT_EQ(port.received().find("MQTT"), std::string::npos);
  EXPECT_EQ(port.received().find(kPassword), std::string::npos);
}

}  // namespace
