#include "conn/rabbit/amqp.h"

#include "support/link_proxy.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/rejecting_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::RabbitMq;

// Deliveries seen by a consumer bound to the exchange "data" (declared here, as the platform does).
// The consumer's state is shared with the callback: the connection's pump thread may still deliver
// while a test's locals are being destroyed, and the connection is often declared before the inbox.
class Inbox {
 public:
  struct Delivery {
    std::string key, body;
  };
  explicit Inbox(rabbit::Amqp& conn, const std::string& binding = "data.#") : state_(std::make_shared<State>()) {
    status_ = conn.Message("data", binding, "", [state = state_](const std::string& key, const std::string& body) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->got.push_back({key, body});
    });
  }
  const utils::Status& status() const { return status_; }
  std::vector<Delivery> wait_for(std::size_t n) {
    testsupport::wait_until([&] { return size() >= n; }, 10s);
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->got;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->got.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Delivery> got;
  };
  utils::Status status_;
  std::shared_ptr<State> state_;
};

class AmqpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(RabbitMq::Shared().ready()) << RabbitMq::Shared().log(); }
  RabbitMq& broker() { return RabbitMq::Shared(); }
  std::unique_ptr<rabbit::Amqp> connect(rabbit::Timing timing = {}) {
    auto c = rabbit::NewAmqp(broker().host(), broker().port(), "guest", "guest", "/", timing);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Channels the broker counts on all connections.
  int brokerChannels() {
    std::string out;
    broker().ctl({"list_connections", "--quiet", "--no-table-headers", "channels"}, &out);
    int total = 0;
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) total += std::stoi(line);
      at = end + 1;
    }
    return total;
  }
};

TEST_F(AmqpTest, PublishesWithTheRoutingKey) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  Inbox inbox(*conn);
  ASSERT_TRUE(inbox.status().ok()) << inbox.status().error();
  ASSERT_TRUE(conn->Send("data", "data.default.dev1", R"({"id":"dev1","fields":{"t":5.1}})").ok());
  const auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "data.default.dev1");
  EXPECT_EQ(got[0].body, R"({"id":"dev1","fields":{"t":5.1}})");
}

TEST_F(AmqpTest, ManySendsKeepOnePublishingChannel) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  Inbox inbox(*conn, "bulk");
  ASSERT_TRUE(inbox.status().ok()) << inbox.status().error();
  const int consumerChannels = conn->OpenChannels();
  int failures = 0;
  for (int i = 0; i < 10000; ++i) {
    if (!conn->Send("data", "bulk", std::to_string(i)).ok()) ++failures;
    if (i == 5000) {
      EXPECT_EQ(brokerChannels(), consumerChannels + 1);
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(conn->OpenChannels(), consumerChannels + 1);
  EXPECT_EQ(inbox.wait_for(10000).size(), 10000u);
  EXPECT_EQ(brokerChannels(), consumerChannels + 1);
}

// Publishes in flight: thousands written before the first confirmation is read, each settled by its
// own ticket; what the broker refuses among them (no queue takes it; a full queue that rejects
// publishes answers basic.nack; a missing exchange closes the channel) is named by its ticket with
// its reason, and the rest of the run is confirmed.
TEST_F(AmqpTest, PublishesInFlightAreSettledByTicket) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  Inbox inbox(*conn, "flight");
  ASSERT_TRUE(inbox.status().ok()) << inbox.status().error();
  testsupport::RejectingQueue full(broker(), "flight.full", "flight.full", 0);  // takes nothing
  ASSERT_EQ(full.error(), "");

  const auto first = conn->Publish("data", "flight", "0");
  ASSERT_TRUE(first.ok()) << first.error();
  std::map<std::uint64_t, std::string> refusedAt;  // seq -> start of the reason
  std::uint64_t last = first->seq;
  for (int i = 1; i < 3000; ++i) {
    const char* key = "flight";
    if (i == 1000) key = "no.queue.binds.this";
    if (i == 2000) key = "flight.full";
    auto t = conn->Publish("data", key, std::to_string(i));
    ASSERT_TRUE(t.ok()) << t.error();
    ASSERT_EQ(t->session, first->session);
    ASSERT_EQ(t->seq, last + 1);
    last = t->seq;
    if (i == 1000) refusedAt[t->seq] = "publish returned by the broker, (312): NO_ROUTE";
    if (i == 2000) refusedAt[t->seq] = "publish refused by the broker (basic.nack)";
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Confirmed().seq == last; }, 10s));
  std::map<std::uint64_t, std::string> refused;
  for (const auto& r : conn->TakeRefused()) {
    EXPECT_EQ(r.ticket.session, first->session);
    EXPECT_EQ(r.error.kind, utils::ErrorKind::kOther) << r.error.text;
    refused[r.ticket.seq] = r.error.text;
  }
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& [seq, reason] : refusedAt) EXPECT_EQ(refused[seq].rfind(reason, 0), 0u) << refused[seq];
  EXPECT_EQ(inbox.wait_for(2998).size(), 2998u);

  // A missing exchange: the broker closes the channel at that publish; one written after it before
  // the close arrived is lost with the channel (not refused itself), and the next publish opens the
  // channel again.
  const auto bad = conn->Publish("no-such-exchange", "k", "x");
  const auto after = conn->Publish("data", "flight", "after");
  ASSERT_TRUE(bad.ok() && after.ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Confirmed().seq == after->seq; }, 10s));
  const auto closed = conn->TakeRefused();
  ASSERT_GE(closed.size(), 1u);
  EXPECT_EQ(closed[0].ticket.seq, bad->seq);
  EXPECT_EQ(closed[0].error.kind, utils::ErrorKind::kOther);
  EXPECT_EQ(closed[0].error.text.rfind("publish refused by the broker, channel closed by the broker (404)", 0), 0u)
      << closed[0].error.text;
  for (std::size_t i = 1; i < closed.size(); ++i) {
    EXPECT_EQ(closed[i].ticket.seq, after->seq);
    EXPECT_EQ(closed[i].error.kind, utils::ErrorKind::kPort);
  }
  const auto again = conn->Publish("data", "flight", "again");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->seq, after->seq + 1);
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Confirmed().seq == again->seq; }, 10s));
  EXPECT_TRUE(conn->TakeRefused().empty());
  EXPECT_EQ(conn->Reconnects(), 0u);
}

// Unconfirmed publishes whose confirmation does not come within the send deadline of the oldest:
// the link has failed. The connection is made again in a new life; nothing is called refused.
TEST_F(AmqpTest, ConfirmationsOverdueEndTheConnectionsLife) {
  rabbit::Timing timing;
  timing.send = 1500ms;
  timing.pump = 100ms;
  timing.reconnectFirst = 100ms;
  RabbitMq& b = broker();
  testsupport::LinkProxy link(b.port());
  auto made = rabbit::NewAmqp(b.host(), link.port(), "guest", "guest", "/", timing);
  ASSERT_TRUE(made.ok()) << made.error();
  auto& conn = *made;
  Inbox inbox(*conn, "overdue");  // routed: nothing comes back as unroutable
  ASSERT_TRUE(inbox.status().ok()) << inbox.status().error();
  const auto before = conn->Publish("data", "overdue", "x");
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Confirmed().seq == before->seq; }, 10s));
  link.SetBlackHole(true);
  testing::internal::CaptureStderr();
  std::vector<rabbit::Amqp::Ticket> lost;
  for (int i = 0; i < 500; ++i) {
    auto t = conn->Publish("data", "overdue", std::to_string(i));
    ASSERT_TRUE(t.ok()) << t.error();
    lost.push_back(*t);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Confirmed().session != before->session; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("publish not confirmed within the time limit"),
            std::string::npos);
  EXPECT_TRUE(conn->TakeRefused().empty());
  link.SetBlackHole(false);
  // (An attempt made in the black hole waits out its connect time-out first.)
  ASSERT_TRUE(testsupport::wait_until([&] { return !conn->IsClosed(); }, 30s));
  const auto next = conn->Publish("data", "overdue", "next");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_GT(next->session, before->session);
  EXPECT_EQ(next->seq, 1u);
  EXPECT_TRUE(testsupport::wait_until([&] { return conn->Confirmed().seq == next->seq; }, 10s));
}

// A broker working through a backlog on a narrow link still answers: confirmations that keep coming,
// however late the last of them, never end the connection's life.
TEST_F(AmqpTest, ASlowButSteadyLinkIsNotAFault) {
  rabbit::Timing timing;
  timing.send = 1s;
  timing.pump = 100ms;
  RabbitMq& b = broker();
  testsupport::LinkProxy link(b.port(), {.bytesPerSecond = 50'000});
  auto made = rabbit::NewAmqp(b.host(), link.port(), "guest", "guest", "/", timing);
  ASSERT_TRUE(made.ok()) << made.error();
  auto& conn = *made;
  Inbox inbox(*conn, "steady");
  ASSERT_TRUE(inbox.status().ok()) << inbox.status().error();
  const std::string body(400, 'x');
  std::optional<rabbit::Amqp::Ticket> last;
  for (int i = 0; i < 400; ++i) {  // about 3 s of the link's rate
    auto t = conn->Publish("data", "steady", body);
    ASSERT_TRUE(t.ok()) << t.error();
    last = *t;
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Confirmed().seq == last->seq; }, 20s));
  EXPECT_EQ(conn->Confirmed().session, last->session);
  EXPECT_EQ(conn->Reconnects(), 0u);
  EXPECT_TRUE(conn->TakeRefused().empty());
}

TEST_F(AmqpTest, AnyPasswordWorksAndNoneIsShown) {
  const std::string password = "p@ss/w:rd%2F?#";
  ASSERT_TRUE(broker().add_user("driver", password));
  auto good = rabbit::NewAmqp(broker().host(), broker().port(), "driver", password, "/");
  ASSERT_TRUE(good.ok()) << good.error();
  Inbox inbox(**good, "data.default.dev1");
  EXPECT_TRUE((*good)->Send("data", "data.default.dev1", "x").ok());

  auto bad = rabbit::NewAmqp(broker().host(), broker().port(), "driver", "wrong-secret", "/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("创建Amqp连接错误,", 0), 0u) << bad.error();
  EXPECT_EQ(bad.error().find("wrong-secret"), std::string::npos) << bad.error();

  auto vhost = rabbit::NewAmqp(broker().host(), broker().port(), "driver", password, "/no-such-vhost");
  ASSERT_FALSE(vhost.ok());
  EXPECT_EQ(vhost.error().find(password), std::string::npos) << vhost.error();

  auto nobody = rabbit::NewAmqp(broker().host(), testsupport::free_port(), "driver", password, "/");
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().rfind("创建Amqp连接错误,", 0), 0u) << nobody.error();
}

// Publisher confirms: a Send succeeds only once the broker has taken the message. A publish it
// refuses (a missing exchange closes the channel over it; a message no queue takes comes back) is
// an error of its own kind, and the connection goes on.
TEST_F(AmqpTest, ConfirmsTellATakenMessageFromARefusedOne) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  Inbox inbox(*conn, "after");
  ASSERT_TRUE(inbox.status().ok());
  const struct {
    const char* exchange;
    const char* key;
    const char* error;  // the start of its text; null: taken
  } cases[] = {
      {"no-such-exchange", "k", "publish refused by the broker, channel closed by the broker (404)"},
      {"data", "no.queue.binds.this", "publish returned by the broker, (312): NO_ROUTE"},
      {"data", "after", nullptr},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const utils::Status sent = conn->Send(c.exchange, c.key, "x");
      if (c.error == nullptr) {
        EXPECT_TRUE(sent.ok()) << sent.error();
        continue;
      }
      ASSERT_FALSE(sent.ok()) << c.key;
      EXPECT_EQ(sent.error().rfind(c.error, 0), 0u) << sent.error();
      EXPECT_EQ(sent.failure().kind, utils::ErrorKind::kOther) << sent.error();
    }
  }
  EXPECT_EQ(inbox.wait_for(2).size(), 2u);
  EXPECT_EQ(conn->ConnectionState(), rabbit::Amqp::State::kConnected);
  EXPECT_EQ(conn->Reconnects(), 0u);
}

// A frozen broker (SIGSTOP: its kernel takes the bytes, nothing answers) confirms nothing: the Send
// fails at its deadline as a fault of the link, never as a refusal, and once the broker moves again
// the connection comes back and a Send is confirmed.
TEST_F(AmqpTest, AFrozenBrokerIsALinkFaultNotARefusal) {
  rabbit::Timing timing;
  timing.send = 2s;
  timing.pump = 250ms;
  timing.reconnectFirst = 250ms;
  auto conn = connect(timing);
  ASSERT_TRUE(conn);
  Inbox inbox(*conn, "frozen");
  ASSERT_TRUE(inbox.status().ok());
  std::string pid;
  ASSERT_EQ(broker().ctl({"eval", "list_to_integer(os:getpid())."}, &pid), 0) << pid;
  const pid_t node = static_cast<pid_t>(std::stol(pid));
  struct Thaw {
    pid_t node;
    ~Thaw() { ::kill(node, SIGCONT); }
  } thaw{node};
  ASSERT_EQ(::kill(node, SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const utils::Status frozen = conn->Send("data", "frozen", "lost");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, timing.send + timing.pump + 1s);
  ASSERT_FALSE(frozen.ok());
  EXPECT_NE(frozen.failure().kind, utils::ErrorKind::kOther) << frozen.error();
  ::kill(node, SIGCONT);
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Send("data", "frozen", "again").ok(); }, 30s));
  const auto got = inbox.wait_for(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().body, "again");
}

TEST_F(AmqpTest, IdleConnectionStaysAlive) {
  rabbit::Timing timing;
  timing.heartbeat = 1;
  timing.pump = 250ms;
  auto conn = connect(timing);
  ASSERT_TRUE(conn);
  Inbox inbox(*conn, "idle");
  // Unserviced, the broker would drop the connection after two missed heartbeats.
  EXPECT_FALSE(testsupport::wait_until([&] { return conn->IsClosed(); }, 5s));
  EXPECT_TRUE(conn->Send("data", "idle", "x").ok());
}

TEST_F(AmqpTest, ClosedConnectionFailsAtTheChannel) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->ConnectionState(), rabbit::Amqp::State::kConnected);
  ASSERT_EQ(broker().ctl({"close_all_connections", "closed by test"}), 0);
  // Known without a send: the pump reads the broker's close.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return conn->ConnectionState() == rabbit::Amqp::State::kReconnecting; }, 5s));
  for (int i = 0; i < 2; ++i) {
    const utils::Status s = conn->Send("data", "k", "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("打开Channel错误,", 0), 0u) << s.error();
  }
  EXPECT_TRUE(conn->IsClosed());
  testing::internal::CaptureStderr();
  conn->Close();  // already closed: nothing to do, nothing logged
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(conn->ConnectionState(), rabbit::Amqp::State::kClosed);
}

TEST_F(AmqpTest, CloseThenSendFails) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  conn->Close();
  conn->Close();
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(conn->ConnectionState(), rabbit::Amqp::State::kClosed);
  const utils::Status s = conn->Send("data", "k", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("打开Channel错误,", 0), 0u) << s.error();
}

TEST_F(AmqpTest, ComesBackAfterTheBrokerRestartsWithItsConsumers) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  Inbox inbox(*conn, "back");
  ASSERT_TRUE(inbox.status().ok()) << inbox.status().error();
  ASSERT_EQ(broker().ctl({"stop_app"}), 0);
  // Known lost at once: a Send fails at the channel open instead of waiting.
  ASSERT_TRUE(testsupport::wait_until([&] { return !conn->Send("data", "back", "lost").ok(); }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  const utils::Status s = conn->Send("data", "back", "x");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("打开Channel错误,", 0), 0u) << s.error();
  ASSERT_EQ(broker().ctl({"start_app"}), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return !conn->IsClosed(); }, 40s));
  EXPECT_EQ(conn->ConnectionState(), rabbit::Amqp::State::kConnected);
  EXPECT_GE(conn->Reconnects(), 1u);
  // The consumer was declared again on the new connection.
  ASSERT_TRUE(testsupport::wait_until([&] { return conn->Send("data", "back", "again").ok(); }, 10s));
  const auto got = inbox.wait_for(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().body, "again");
}

// A broker under a resource alarm stops reading from publishing connections but keeps them open.
// A broker list: the first node that answers; a lost connection goes on to the next node at once
// (no back-off between nodes), and a dead one in the list is passed over. Two links to the one
// broker stand for two nodes.
TEST_F(AmqpTest, ABrokerListMovesOnToTheNextNodeAtOnce) {
  testsupport::LinkProxy first(broker().port());
  testsupport::LinkProxy second(broker().port());
  const utils::HostPort dead{"127.0.0.1", testsupport::free_port()};
  const utils::HostPort one{"127.0.0.1", first.port()};
  const utils::HostPort two{"127.0.0.1", second.port()};
  rabbit::Timing timing;
  timing.reconnectFirst = 30s;  // a pause between nodes would show
  auto made = rabbit::NewAmqp({dead, one, two}, "guest", "guest", "/", timing);
  ASSERT_TRUE(made.ok()) << made.error();
  rabbit::Amqp& conn = **made;
  EXPECT_EQ(conn.Node(), one.Text());

  testing::internal::CaptureStderr();
  first.SetServerPort(dead.port);  // the node is gone for good
  first.CutAll();
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return conn.ConnectionState() == rabbit::Amqp::State::kConnected && conn.Node() == two.Text(); }, 5s));
  // The first node is back; from the second round the list: the dead one, then the first.
  first.SetServerPort(broker().port());
  second.CutAll();
  EXPECT_TRUE(testsupport::wait_until([&] { return conn.Reconnects() == 2; }, 8s));
  EXPECT_EQ(conn.Node(), one.Text());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("创建Amqp连接错误," + dead.Text() + " "), std::string::npos) << err;
  EXPECT_NE(err.find("Amqp已连接 " + one.Text()), std::string::npos) << err;
}

TEST_F(AmqpTest, SendAndCloseEndWithinTheDeadlineUnderAResourceAlarm) {
  rabbit::Timing timing;
  timing.send = 2s;
  timing.pump = 250ms;
  auto conn = connect(timing);
  ASSERT_TRUE(conn);
  struct Lift {
    RabbitMq& broker;
    ~Lift() { broker.ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } lift{broker()};
  ASSERT_EQ(broker().ctl({"set_vm_memory_high_watermark", "0"}), 0);
  const std::string big(256 * 1024, 'x');  // enough to fill the socket's buffers
  int failed = 0;
  for (int i = 0; i < 6; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!conn->Send("data", "alarm", big).ok()) ++failed;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, timing.send + timing.pump + 1s) << i;
  }
  EXPECT_GT(failed, 0);
  const auto t0 = std::chrono::steady_clock::now();
  conn->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, timing.send + timing.pump + 1s);
}

}  // namespace
