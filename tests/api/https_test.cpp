// The REST client over https against the gateway stand-in serving TLS with certificates made here.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "api/client.h"
#include "logger/logger.h"
#include "platform-stub/gateway.h"
#include "support/connect_proxy.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"

namespace {

constexpr const char* kSecret = "Sk-Very-Secret";

// Captures what the process-wide logger writes while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    logger::Process().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger::Process().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() {
    logger::Process().flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class HttpsTest : public ::testing::Test {
 protected:
  std::unique_ptr<stub::Gateway> serve(const testsupport::TestPki::Pair& cert, std::string clientCa = "") {
    stub::Gateway::Options o;
    o.certFile = cert.cert;
    o.keyFile = cert.key;
    o.clientCaFile = std::move(clientCa);
    auto gw = std::make_unique<stub::Gateway>(o);
    EXPECT_TRUE(gw->Start());
    gw->SetConfig("[1]");
    return gw;
  }
  std::unique_ptr<api::Client> client(const stub::Gateway& gw, tls::Options options,
                                      const std::string& host = "127.0.0.1") {
    return api::NewClient("https", host, gw.Port(), "AK1", kSecret, std::move(options));
  }

  testsupport::TestPki pki_;
};

TEST_F(HttpsTest, TokenResourcesAndConfigGoOverTls) {
  auto gw = serve(pki_.server());
  auto c = client(*gw, testsupport::TestPki::Trusting(pki_.ca()), "localhost");
  EXPECT_EQ(c->Protocol(), "https");
  auto config = c->DriverConfig("drv", "svc");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, "[1]");
  gw->SetHandler([](const stub::HttpExchange& x) -> std::optional<stub::HttpAnswer> {
    if (x.target.rfind("/core/node/", 0) == 0) return stub::HttpAnswer{200, "application/json", R"({"id":"n"})"};
    return std::nullopt;
  });
  boost::json::value node;
  ASSERT_TRUE(c->FindNodeById("n", &node));
  EXPECT_EQ(node, boost::json::value({{"id", "n"}}));
  auto reqs = gw->Requests();
  ASSERT_EQ(reqs.size(), 3u);  // config, token, node
  EXPECT_EQ(reqs[2].headers["authorization"], "stub-token");
}

TEST_F(HttpsTest, RejectedCertificatesFailWithTheirReasonAndNothingIsRead) {
  const struct {
    const char* name;
    testsupport::TestPki::Pair served;
    std::string ca;
    std::string host;
    std::string reason;
  } cases[] = {
      {"unknown issuer", pki_.server(), pki_.otherCa(), "127.0.0.1", "unable to get local issuer certificate"},
      {"expired", pki_.expired(), pki_.ca(), "127.0.0.1", "certificate has expired"},
      {"name mismatch", pki_.wrongName(), pki_.ca(), "localhost", "no alternative certificate subject name"},
  };
  for (const auto& c : cases) {
    auto gw = serve(c.served);
    auto config = client(*gw, testsupport::TestPki::Trusting(c.ca), c.host)->DriverConfig("drv", "svc");
    ASSERT_FALSE(config) << c.name;
    EXPECT_NE(config.error().find(c.reason), std::string::npos) << c.name << ": " << config.error();
    EXPECT_TRUE(gw->Requests().empty()) << c.name;
  }
}

TEST_F(HttpsTest, FailedTokenFetchOverTlsLogsNoSecret) {
  auto gw = serve(pki_.expired());
  LogCapture log;
  EXPECT_FALSE(client(*gw, testsupport::TestPki::Trusting(pki_.ca()))->FindNodeById("n", nullptr));
  const std::string text = log.text();
  EXPECT_NE(text.find("certificate has expired"), std::string::npos) << text;
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

TEST_F(HttpsTest, InsecureWarnsAtEveryRequest) {
  auto gw = serve(pki_.wrongName());
  tls::Options insecure = testsupport::TestPki::Trusting(pki_.otherCa());
  insecure.insecure = true;
  auto c = client(*gw, insecure);
  LogCapture log;
  ASSERT_TRUE(c->DriverConfig("drv", "svc"));
  ASSERT_TRUE(c->DriverConfig("drv", "svc"));
  const std::string text = log.text();
  std::size_t warnings = 0;
  for (auto p = text.find("TLS证书校验已关闭,REST"); p != std::string::npos;
       p = text.find("TLS证书校验已关闭,REST", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << text;
}

TEST_F(HttpsTest, ClientCertificateWhenThePlatformAsksForOne) {
  auto gw = serve(pki_.server(), pki_.ca());
  EXPECT_FALSE(client(*gw, testsupport::TestPki::Trusting(pki_.ca()))->DriverConfig("drv", "svc"));
  auto config = client(*gw, testsupport::TestPki::Trusting(pki_.ca(), pki_.client()))->DriverConfig("drv", "svc");
  ASSERT_TRUE(config) << config.error();
}

// The REST client takes the control channel's proxy decision: a platform beyond the proxy
// (platform.test, which the test proxy reaches on loopback) through it, with its credentials;
// this machine never, over https or http, even with every variable naming a proxy that is not
// there.
TEST_F(HttpsTest, ProxiesAsTheControlChannelDoes) {
  auto gw = serve(pki_.server());
  testsupport::ConnectProxy proxy;
  {
    testsupport::ScopedProxyEnv env({{"HTTPS_PROXY", "http://user:pa%3Ass@127.0.0.1:" + std::to_string(proxy.port())}});
    auto config = client(*gw, testsupport::TestPki::Trusting(pki_.ca()), "platform.test")->DriverConfig("drv", "svc");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, "[1]");
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests()[0].rfind("CONNECT platform.test:" + std::to_string(gw->Port()) + " HTTP/1.1\r\n", 0),
              0u)
        << proxy.requests()[0];
    EXPECT_NE(proxy.requests()[0].find("Proxy-Authorization: Basic dXNlcjpwYTpzcw=="), std::string::npos)
        << proxy.requests()[0];
    EXPECT_EQ(proxy.carried().find("drv"), std::string::npos) << "only ciphertext crosses the proxy";
  }
  const std::size_t proxied = proxy.requests().size();
  const std::string nowhere = "http://127.0.0.1:1";
  testsupport::ScopedProxyEnv env({{"HTTPS_PROXY", nowhere}, {"https_proxy", nowhere}, {"HTTP_PROXY", nowhere},
                                   {"http_proxy", nowhere}, {"ALL_PROXY", nowhere}, {"all_proxy", nowhere}});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto config = client(*gw, testsupport::TestPki::Trusting(pki_.ca()), host)->DriverConfig("drv", "svc");
    EXPECT_TRUE(config) << host << ": " << config.error();
  }
  stub::Gateway plain(stub::Gateway::Options{});
  ASSERT_TRUE(plain.Start());
  plain.SetConfig("[2]");
  auto config = api::NewClient("http", "127.0.0.1", plain.Port(), "AK1", kSecret, tls::Options{})->DriverConfig("drv", "svc");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, "[2]");
  EXPECT_EQ(proxy.requests().size(), proxied);
}

}  // namespace
