// AMQP over TLS: rabbitmq-server with a TLS listener and certificates made here. Certificate checks
// that need other certificates than the broker's run against the gateway stand-in serving them: the
// handshake fails before any AMQP is spoken, so any TLS peer shows the client's reason.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "conn/rabbit/amqp.h"
#include "platform-stub/gateway.h"
#include "support/byte_recorder.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RabbitMq;
using testsupport::TestPki;

constexpr const char* kPassword = "Amqp-Pa55-Secret";

class AmqpTlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    broker_ = new RabbitMq({pki_->server().cert, pki_->server().key, pki_->ca()});
    ASSERT_TRUE(broker_->ready()) << broker_->log();
    ASSERT_TRUE(broker_->add_user("driver", kPassword));
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete pki_;
  }
  static rabbit::Timing quick() {
    rabbit::Timing t;
    t.connect = 5000ms;
    return t;
  }

  static TestPki* pki_;
  static RabbitMq* broker_;
};

TestPki* AmqpTlsTest::pki_ = nullptr;
RabbitMq* AmqpTlsTest::broker_ = nullptr;

TEST_F(AmqpTlsTest, PublishesOverTlsToNamesAndAddresses) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    testing::internal::CaptureStderr();
    auto conn = rabbit::NewAmqp(host, broker_->tlsPort(), "driver", kPassword, "/", quick(),
                                testsupport::TestPki::Trusting(pki_->ca()));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(conn.ok()) << conn.error();
    std::atomic<int> got{0};
    ASSERT_TRUE((*conn)
                    ->Message("data", "data.#", "",
                              [&](const std::string& key, const std::string& body) {
                                if (key == "data.p.dev1" && body == "{\"v\":1}") ++got;
                              })
                    .ok());
    ASSERT_TRUE((*conn)->Send("data", "data.p.dev1", "{\"v\":1}").ok());
    EXPECT_TRUE(testsupport::wait_until([&] { return got == 1; }, 10s));
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  }
}

TEST_F(AmqpTlsTest, RejectedCertificatesFailWithTheirReason) {
  stub::Gateway::Options o;
  o.certFile = pki_->expired().cert;
  o.keyFile = pki_->expired().key;
  stub::Gateway expiredPeer(o);
  ASSERT_TRUE(expiredPeer.Start());
  o.certFile = pki_->wrongName().cert;
  o.keyFile = pki_->wrongName().key;
  stub::Gateway wrongNamePeer(o);
  ASSERT_TRUE(wrongNamePeer.Start());

  const struct {
    const char* name;
    int port;
    std::string ca;
    std::string host;
    std::string reason;
  } cases[] = {
      // The broker sends its CA along with its certificate.
      {"unknown issuer", broker_->tlsPort(), pki_->otherCa(), "127.0.0.1",
       "self-signed certificate in certificate chain"},
      {"expired", expiredPeer.Port(), pki_->ca(), "127.0.0.1", "certificate has expired"},
      {"name mismatch", wrongNamePeer.Port(), pki_->ca(), "localhost", "hostname mismatch"},
      {"address mismatch", wrongNamePeer.Port(), pki_->ca(), "127.0.0.1", "IP address mismatch"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto conn =
        rabbit::NewAmqp(c.host, c.port, "driver", kPassword, "/", quick(), testsupport::TestPki::Trusting(c.ca));
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().rfind("创建Amqp连接错误,", 0), 0u) << conn.error();
    EXPECT_NE(conn.error().find("certificate verify failed: " + c.reason), std::string::npos)
        << c.name << ": " << conn.error();
    EXPECT_EQ(conn.error().find(kPassword), std::string::npos);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  EXPECT_TRUE(expiredPeer.Requests().empty());
}

TEST_F(AmqpTlsTest, InsecureConnectsToAnyCertificateAndWarns) {
  tls::Options insecure = testsupport::TestPki::Trusting(pki_->otherCa());
  insecure.insecure = true;
  testing::internal::CaptureStderr();
  auto conn = rabbit::NewAmqp("127.0.0.1", broker_->tlsPort(), "driver", kPassword, "/", quick(), insecure);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_NE(log.find("TLS证书校验已关闭,AMQP 127.0.0.1:" + std::to_string(broker_->tlsPort())), std::string::npos)
      << log;
}

// With TLS on, the first bytes on the wire are a TLS handshake: the AMQP header and the login (with
// its password) never go out in the clear.
TEST_F(AmqpTlsTest, NothingInTheClearWhenTheHandshakeGetsNoAnswer) {
  testsupport::ByteRecorder port;
  rabbit::Timing t;
  t.connect = 1000ms;
  auto conn = rabbit::NewAmqp("127.0.0.1", port.port(), "driver", kPassword, "/", t,
                              testsupport::TestPki::Trusting(pki_->ca()));
  EXPECT_FALSE(conn.ok());
  EXPECT_TRUE(port.sawTlsHandshake());
  EXPECT_EQ(port.received().find("AMQP"), std::string::npos);
  EXPECT_EQ(port.received().find(kPassword), std::string::npos);
}

}  // namespace
