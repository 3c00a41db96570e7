// The REST client over a long link: a loopback proxy that delays, caps the rate or swallows bytes.

#include "api/http_client.h"
#include "platform-stub/gateway.h"
#include "support/link_proxy.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using stub::HttpAnswer;
using stub::HttpExchange;
using Clock = std::chrono::steady_clock;

// Tokens live 720 s; every other request gets `body`.
stub::Gateway::Options Tokens() {
  stub::Gateway::Options o;
  o.expires = 7200000000000;
  return o;
}

void AnswerWith(stub::Gateway& gateway, std::string body) {
  gateway.SetHandler([body = std::move(body)](const HttpExchange& x) -> std::optional<HttpAnswer> {
    if (x.target.rfind("/core/auth/token", 0) == 0) return std::nullopt;
    return HttpAnswer{200, "application/json", body};
  });
}

std::string Authority(const testsupport::LinkProxy& link) { return "127.0.0.1:" + std::to_string(link.port()); }

// Deadlines on progress, not on the whole exchange: a body that takes several times the deadline to
// arrive loads while it keeps moving; a link on which nothing moves fails within about the deadline.
TEST(ApiLongLink, ASlowLargeBodyLoadsAndAStalledOneFails) {
  stub::Gateway gateway{Tokens()};
  ASSERT_TRUE(gateway.Start());
  std::string config = "[";
  while (config.size() < 600 * 1024) config += R"({"id":"meter","tags":[1,2,3,4,5,6,7,8]},)";
  config.back() = ']';
  AnswerWith(gateway, config);
  testsupport::LinkProxy link(gateway.Port(), {.delay = 0ms, .bytesPerSecond = 200 * 1024});
  api::HttpClient client("http", Authority(link), "ak", "sk", {}, {.token = 1000ms, .request = 1000ms});

  const auto start = Clock::now();
  auto got = client.DriverConfig("d", "s");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, config);
  EXPECT_GT(Clock::now() - start, 2s);  // about three times the deadline

  link.SetBlackHole(true);
  const auto stalled = Clock::now();
  auto none = client.DriverConfig("d", "s");
  ASSERT_FALSE(none);
  EXPECT_LT(Clock::now() - stalled, 5s) << none.error();
}

// Requests share one kept connection and ask for compressed bodies; the token is renewed ahead of its
// expiry by a margin of what its fetch took, so that on a long link a renewal never lands expired.
TEST(ApiLongLink, KeptConnectionCompressionAndARenewalMarginOfTheRoundTrip) {
  stub::Gateway gateway{Tokens()};
  ASSERT_TRUE(gateway.Start());
  AnswerWith(gateway, "{}");
  {
    testsupport::LinkProxy near(gateway.Port());
    api::HttpClient client("http", Authority(near), "ak", "sk");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.FindNodeById("n", nullptr));
    EXPECT_EQ(near.Connections(), 1u);
    EXPECT_EQ(client.RenewMargin(), 5s);  // loopback: the least margin
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_NE(requests[1].headers.at("accept-encoding").find("gzip"), std::string::npos);
  }

  // 1 s each way: the token's fetch costs a round trip (the proxy takes the connection itself), 2 s
  // or more.
  testsupport::LinkProxy far(gateway.Port(), {.delay = 1000ms});
  api::HttpClient client("http", Authority(far), "ak", "sk");
  ASSERT_TRUE(client.FindNodeById("n", nullptr));
  EXPECT_GE(client.RenewMargin(), 4 * 2000ms);
  EXPECT_LT(client.RenewMargin(), 60s);
}

}  // namespace
