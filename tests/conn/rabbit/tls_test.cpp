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

  // A TLS peer presenting `served` (it speaks no AMQP: for handshakes that must fail); null when it
  // cannot listen.
  static std::unique_ptr<stub::Gateway> serving(const TestPki::Pair& served) {
    stub::Gateway::Options o;
    o.certFile = served.cert;
    o.keyFile = served.key;
    auto peer = std::make_unique<stub::Gateway>(o);
    if (!peer->Start()) return nullptr;
    return peer;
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
  const auto expired = serving(pki_->expired());
  const auto wrongName = serving(pki_->wrongName());
  ASSERT_TRUE(expired && wrongName);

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
      {"expired", expired->Port(), pki_->ca(), "127.0.0.1", "certificate has expired"},
      {"name mismatch", wrongName->Port(), pki_->ca(), "localhost", "hostname mismatch"},
      {"address mismatch", wrongName->Port(), pki_->ca(), "127.0.0.1", "IP address mismatch"},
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
  EXPECT_TRUE(expired->Requests().empty());
}

// A broker list over TLS: each node's certificate is checked against the name listed for it. The
// first two nodes serve a certificate of one name each and are listed under the other name; they are
// refused, the log says why for each, and the broker after them is used.
TEST_F(AmqpTlsTest, EachNodeOfAListIsCheckedAgainstItsOwnName) {
  const auto byAddress = serving(pki_->addressOnly());
  const auto byName = serving(pki_->localhostOnly());
  ASSERT_TRUE(byAddress && byName);
  const utils::HostPort first{"localhost", byAddress->Port()}, second{"127.0.0.1", byName->Port()};
  const utils::HostPort broker{"127.0.0.1", broker_->tlsPort()};

  testing::internal::CaptureStderr();
  auto conn = rabbit::NewAmqp({first, second, broker}, "driver", kPassword, "/", quick(),
                              testsupport::TestPki::Trusting(pki_->ca()));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ((*conn)->Node(), broker.Text());
  const std::size_t at = log.find("创建Amqp连接错误," + first.Text() + " ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t next = log.find("; " + second.Text() + " ", at);
  ASSERT_NE(next, std::string::npos) << log;
  EXPECT_NE(log.substr(at, next - at).find("certificate verify failed: hostname mismatch"), std::string::npos) << log;
  EXPECT_NE(log.substr(next, log.find('\n', next) - next).find("certificate verify failed: IP address mismatch"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Amqp已连接 " + broker.Text()), std::string::npos) << log;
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
