// The WebSocket connection against an in-process gateway on loopback.

#include "conn/websocket/conn.h"
#include "platform-stub/gateway.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// Each test starts with the gateway listening and one client connection already seen by it, so the
// session and dial counts the tests check begin at one.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway must be started before url() is built, because the URL carries the port it
    // listens on.
    ASSERT_TRUE(gateway_.Start());
    auto c = websocket::DialWS(url());
    ASSERT_TRUE(c) << c.error();
    conn_ = std::move(*c);
    // Waiting until the gateway reports the session keeps the tests from racing the upgrade.
    ASSERT_TRUE(wait_until([&] { return gateway_.Connected(); }, 2s));
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(gateway_.Port()) + "/driver/ws?connInfo=7b7d&format=hex";
  }

  // Breaks the current connection under the client: its next write fails.
  void breakLocally() { ::shutdown(conn_->UnderlyingConn(), SHUT_RDWR); }

  // Declared before conn_, so the connection is destroyed first and closes while the gateway is
  // still up.
  stub::Gateway gateway_{stub::Gateway::Options{}};
  std::unique_ptr<websocket::Conn> conn_;
};

TEST_F(ConnTest, OwnOperationsRefuseToWorkAfterClose) {
  conn_->Close();
  ASSERT_TRUE(wait_until([&] { return gateway_.SessionEnds().size() == 1; }, 2s));
  // Close drops TCP without a closing handshake, so the gateway records some other end than "close
  // frame".
  EXPECT_NE(gateway_.SessionEnds()[0], "close frame");  // TCP ended, no closing handshake

  boost::json::value v;
  const std::pair<const char*, std::function<std::string()>> ops[] = {
      {"Read", [&] { return conn_->Read().error(); }},
      {"ReadJson", [&] { return conn_->ReadJson(v).error(); }},
      {"Write", [&] { return conn_->Write(websocket::TextMessage, "x").error(); }},
      {"WriteJson", [&] { return conn_->WriteJson(json::Any(1.0)).error(); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), "连接已主动关闭！") << name;
  EXPECT_EQ(gateway_.DialAttempts(), 1);  // no redial
}

TEST_F(ConnTest, CloseWakesAPendingRead) {
  auto pending = std::async(std::launch::async, [&] { return conn_->ReadMessage(); });
  // Close may land before or after the read starts blocking; either way the read must end.
  std::this_thread::sleep_for(50ms);  // let the read start; either order must end it
  conn_->Close();
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
}

// Bad JSON makes the connection redial, and the same pending ReadJson call then returns the
// message sent on the second session.
TEST_F(ConnTest, ReadJsonOnBadJsonReconnectsAndReadsFromTheNewConnection) {
  ASSERT_TRUE(gateway_.Send("not json"));
  auto read = std::async(std::launch::async, [&] {
    boost::json::value v;
    utils::Status s = conn_->ReadJson(v);
    return std::make_pair(s.ok(), v);
  });
  // Sending before the second session is connected would lose the message the read is waiting for.
  ASSERT_TRUE(wait_until([&] { return gateway_.Sessions() == 2 && gateway_.Connected(); }, 3s));
  ASSERT_TRUE(gateway_.Send(R"({"n":2})"));
  ASSERT_EQ(read.wait_for(3s), std::future_status::ready);
  auto [ok, v] = read.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, (boost::json::value{{"n", 2}}));
}

// After the local shutdown the first write fails; Write redials and sends once, so exactly one
// "hello" reaches the gateway, on session 2.
TEST_F(ConnTest, WriteThatFailsOnceGoesOutOnTheNewConnectionOnly) {
  breakLocally();
  ASSERT_TRUE(wait_until([&] { return gateway_.SessionEnds().size() == 1; }, 2s));
  utils::Status s = conn_->Write(websocket::TextMessage, "hello");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(gateway_.Sessions(), 2);
  EXPECT_EQ(gateway_.NextMessage(2s), "hello");
  // A short wait shows no duplicate copy of the message follows.
  EXPECT_EQ(gateway_.NextMessage(100ms), std::nullopt);
}

TEST_F(ConnTest, WriteReturnsItsOwnErrorWhenTheRedialFails) {
  gateway_.SetAcceptWebSocket(false);
  breakLocally();
  utils::Status s = conn_->Write(websocket::TextMessage, "hello");
  ASSERT_FALSE(s);
  EXPECT_EQ(gateway_.DialAttempts(), 2);  // the redial was tried
  // When the redial is refused, Write reports its own write error, not the failed handshake.
  EXPECT_EQ(s.error().find("handshake"), std::string::npos) << s.error();
}

TEST_F(ConnTest, MissedReadDeadlineFailsTheRead) {
  // With no message coming, the read must fail at the 200 ms deadline; the 2 s bound proves it did
  // not wait longer.
  conn_->SetReadDeadline(websocket::Conn::Clock::now() + 200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn_->ReadMessage());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ConnTest, PlainOperationsExchangeJson) {
  ASSERT_TRUE(conn_->WriteJSON(boost::json::value{{"b", "<&>"}, {"a", 1}}));
  EXPECT_EQ(gateway_.NextMessage(2s), R"({"a":1,"b":"\u003c\u0026\u003e"})");
  EXPECT_FALSE(conn_->WriteJSON(json::Any(std::nan(""))));  // nothing is written
  ASSERT_TRUE(gateway_.Send(R"([1,"x"])"));
  boost::json::value v;
  ASSERT_TRUE(conn_->ReadJSON(v));
  EXPECT_EQ(v, (boost::json::value{1, "x"}));
  EXPECT_EQ(gateway_.NextMessage(100ms), std::nullopt);
}

// Three dial failures: a declined upgrade, a refused TCP connect to the stopped gateway's port,
// and a non-ws scheme rejected before any dial.
TEST(DialWS, FailuresComeBackAsTheDialersError) {
  stub::Gateway gateway{stub::Gateway::Options{}};
  ASSERT_TRUE(gateway.Start());
  const std::string base = "ws://127.0.0.1:" + std::to_string(gateway.Port());
  gateway.SetAcceptWebSocket(false);
  auto declined = websocket::DialWS(base + "/driver/ws");
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().find("websocket: bad handshake"), std::string::npos) << declined.error();

  const auto port = gateway.Port();
  gateway.Stop();
  auto refused = websocket::DialWS("ws://127.0.0.1:" + std::to_string(port) + "/driver/ws");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos) << refused.error();

  EXPECT_EQ(websocket::DialWS("http://127.0.0.1:1/").error(), "malformed ws or wss URL");
}

}  // namespace
