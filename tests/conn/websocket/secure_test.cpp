// The control channel's encrypted and proxied dials: wss:// against the gateway stand-in serving
// TLS with certificates made here, and ws/wss through a CONNECT proxy on loopback.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>

#include "conn/websocket/conn.h"
#include "platform-stub/gateway.h"
#include "support/connect_proxy.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

using ScopedEnv = testsupport::ScopedProxyEnv;

std::string control_path() { return "/driver/ws?connInfo=7b7d&format=hex"; }

// The gateway stand-in serving TLS with `cert`.
class SecureGateway {
 public:
  SecureGateway(const testsupport::TestPki::Pair& cert, std::string clientCa = "") {
    stub::Gateway::Options o;
    o.certFile = cert.cert;
    o.keyFile = cert.key;
    o.clientCaFile = std::move(clientCa);
    gateway = std::make_unique<stub::Gateway>(o);
    EXPECT_TRUE(gateway->Start());
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "wss://" + host + ":" + std::to_string(gateway->Port()) + control_path();
  }
  std::unique_ptr<stub::Gateway> gateway;
};

// A message each way over a dialled connection.
void expect_round_trip(websocket::Conn& conn, stub::Gateway& gateway) {
  ASSERT_TRUE(wait_until([&] { return gateway.Connected(); }, 2s));
  ASSERT_TRUE(conn.WriteMessage(websocket::TextMessage, "{\"hello\":1}"));
  EXPECT_EQ(gateway.NextMessage(2s).value_or(""), "{\"hello\":1}");
  ASSERT_TRUE(gateway.Send("{\"requestId\":\"r1\"}"));
  auto m = conn.ReadMessage();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data, "{\"requestId\":\"r1\"}");
}

class SecureDialTest : public ::testing::Test {
 protected:
  ScopedEnv env_{{}};
  testsupport::TestPki pki_;
};

TEST_F(SecureDialTest, WssChecksThePlatformAgainstTheConfiguredCa) {
  SecureGateway gw(pki_.server());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto conn = websocket::DialWS(gw.url(host), testsupport::TestPki::Trusting(pki_.ca()));
    ASSERT_TRUE(conn) << host << ": " << conn.error();
    expect_round_trip(**conn, *gw.gateway);
  }
}

// Each rejection names its reason, and no HTTP request ever reaches the TLS-only port.
TEST_F(SecureDialTest, RejectedCertificatesFailWithTheirReason) {
  const struct {
    const char* name;
    testsupport::TestPki::Pair served;
    std::string ca;
    std::string host;
    std::string reason;
  } cases[] = {
      {"unknown issuer", pki_.server(), pki_.otherCa(), "127.0.0.1", "unable to get local issuer certificate"},
      {"system store", pki_.server(), "", "127.0.0.1", "unable to get local issuer certificate"},
      {"expired", pki_.expired(), pki_.ca(), "127.0.0.1", "certificate has expired"},
      {"name mismatch", pki_.wrongName(), pki_.ca(), "localhost", "hostname mismatch"},
      {"address mismatch", pki_.wrongName(), pki_.ca(), "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SecureGateway gw(c.served);
    auto conn = websocket::DialWS(gw.url(c.host), testsupport::TestPki::Trusting(c.ca));
    ASSERT_FALSE(conn) << c.name;
    EXPECT_NE(conn.error().find("certificate verify failed: " + c.reason), std::string::npos)
        << c.name << ": " << conn.error();
    EXPECT_TRUE(gw.gateway->Requests().empty()) << c.name;
  }
}

TEST_F(SecureDialTest, InsecureAcceptsAnyCertificateAndWarnsAtEveryDial) {
  SecureGateway gw(pki_.wrongName());
  tls::Options insecure = testsupport::TestPki::Trusting(pki_.otherCa());
  insecure.insecure = true;
  testing::internal::CaptureStderr();
  auto conn = websocket::DialWS(gw.url(), insecure);
  auto again = websocket::DialWS(gw.url(), insecure);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(again) << again.error();
  std::size_t warnings = 0;
  for (auto pos = log.find("TLS证书校验已关闭"); pos != std::string::npos;
       pos = log.find("TLS证书校验已关闭", pos + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << log;
  expect_round_trip(**again, *gw.gateway);
}

TEST_F(SecureDialTest, ClientCertificateWhenThePlatformAsksForOne) {
  SecureGateway gw(pki_.server(), pki_.ca());
  auto without = websocket::DialWS(gw.url(), testsupport::TestPki::Trusting(pki_.ca()));
  EXPECT_FALSE(without);
  auto with = websocket::DialWS(gw.url(), testsupport::TestPki::Trusting(pki_.ca(), pki_.client()));
  ASSERT_TRUE(with) << with.error();
  expect_round_trip(**with, *gw.gateway);
}

TEST_F(SecureDialTest, PlainDialToATlsPortFailsWithoutAnyRequestBeingRead) {
  SecureGateway gw(pki_.server());
  auto conn = websocket::DialWS("ws://127.0.0.1:" + std::to_string(gw.gateway->Port()) + control_path());
  EXPECT_FALSE(conn);
  EXPECT_TRUE(gw.gateway->Requests().empty());
  EXPECT_TRUE(wait_until([&] { return !gw.gateway->TlsFailures().empty(); }, 2s));
}

TEST_F(SecureDialTest, ReconnectKeepsTheTlsSettings) {
  SecureGateway gw(pki_.server());
  auto conn = websocket::DialWS(gw.url(), testsupport::TestPki::Trusting(pki_.ca()));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(wait_until([&] { return gw.gateway->Connected(); }, 2s));
  ::shutdown((*conn)->UnderlyingConn(), SHUT_RDWR);  // broken under the client: the next write fails
  // The write fails on the broken connection, redials over TLS and succeeds there.
  ASSERT_TRUE((*conn)->Write(websocket::TextMessage, "after"));
  EXPECT_EQ(gw.gateway->NextMessage(2s).value_or(""), "after");
  EXPECT_EQ(gw.gateway->Sessions(), 2);
}

// ---- proxies

class ProxyDialTest : public ::testing::Test {
 protected:
  testsupport::TestPki pki_;
  testsupport::ConnectProxy proxy_;
};

// platform.test stands for a platform beyond the proxy, which the test proxy reaches on loopback.
TEST_F(ProxyDialTest, WsGoesThroughHttpProxy) {
  stub::Gateway gateway(stub::Gateway::Options{});
  ASSERT_TRUE(gateway.Start());
  ScopedEnv env({{"HTTP_PROXY", proxy_.address()}, {"HTTPS_PROXY", "http://127.0.0.1:1"}});
  const std::string authority = "platform.test:" + std::to_string(gateway.Port());
  auto conn = websocket::DialWS("ws://" + authority + control_path());
  ASSERT_TRUE(conn) << conn.error();
  expect_round_trip(**conn, gateway);
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0].rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u) << proxy_.requests()[0];
}

TEST_F(ProxyDialTest, WssGoesThroughHttpsProxyEncryptedEndToEnd) {
  SecureGateway gw(pki_.server());
  ScopedEnv env({{"https_proxy", "user:pa%3Ass@127.0.0.1:" + std::to_string(proxy_.port())}});
  auto conn = websocket::DialWS(gw.url("platform.test"), testsupport::TestPki::Trusting(pki_.ca()));
  ASSERT_TRUE(conn) << conn.error();
  expect_round_trip(**conn, *gw.gateway);
  ASSERT_EQ(proxy_.requests().size(), 1u);
  // "user:pa:ss" in Basic form; the proxy saw only ciphertext after its CONNECT.
  EXPECT_NE(proxy_.requests()[0].find("Proxy-Authorization: Basic dXNlcjpwYTpzcw=="), std::string::npos);
  EXPECT_EQ(proxy_.carried().find("connInfo"), std::string::npos);
  EXPECT_EQ(proxy_.carried().find("hello"), std::string::npos);
}

// The built-in platform host is localhost: a proxy set for the world outside must not take it.
TEST_F(ProxyDialTest, LoopbackIsDialledDirectly) {
  stub::Gateway gateway(stub::Gateway::Options{});
  ASSERT_TRUE(gateway.Start());
  ScopedEnv env({{"HTTP_PROXY", proxy_.address()}});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto conn = websocket::DialWS("ws://" + std::string(host) + ":" + std::to_string(gateway.Port()) + control_path());
    ASSERT_TRUE(conn) << host << ": " << conn.error();
  }
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(ProxyDialTest, RefusingProxyFailsTheDialWithoutShowingItsPassword) {
  testsupport::ConnectProxy refusing(407);
  ScopedEnv env({{"HTTP_PROXY", "http://user:hunter2@127.0.0.1:" + std::to_string(refusing.port())}});
  auto conn = websocket::DialWS("ws://platform.test:9/driver/ws");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().find("407"), std::string::npos) << conn.error();
  EXPECT_EQ(conn.error().find("hunter2"), std::string::npos) << conn.error();
}

}  // namespace
