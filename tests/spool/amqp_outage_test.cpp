// Store-and-forward over AMQP against a real rabbitmq-server that stops, or freezes and dies: every
// point measured during the outage arrives afterwards, in order per device.

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "diagnostics/status_board.h"
#include "driver/application.h"
#include "logger/logger.h"
#include "spool/store.h"

#include "spool/arrivals.h"
#include "spool/points.h"
#include "spool/producer.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/link_proxy.h"
#include "support/rejecting_queue.h"
#include "support/tcp_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::RabbitMq;

// A send cut off between its publish and its confirmation is sent again from the spool: once per
// loss of the link.
constexpr int kRepeats = 2;

// Reconnecting at once: back before the publisher, so that its queue is bound again before the
// replay starts, or as soon as the test lets the publisher through.
rabbit::Timing Quick() {
  rabbit::Timing quick;
  quick.reconnectFirst = 200ms;
  quick.reconnectMax = 500ms;
  return quick;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads every point published to the "data" exchange, by device in arrival order.
class Consumer {
 public:
  explicit Consumer(RabbitMq& broker) {
    auto made = rabbit::NewAmqp(broker.host(), broker.port(), "guest", "guest", "/", Quick());
    if (!made) {
      error_ = made.error();
      return;
    }
    link_ = std::move(*made);
    const utils::Status status = link_->Message("data", "data.p.#", "", [this](const std::string&, const std::string& body) {
      auto p = spooltest::ReadPoint(body);
      if (!p) return;
      const std::int64_t lag = NowMs() - p->second;
      std::lock_guard<std::mutex> lock(mutex_);
      got_[p->first].push_back(p->second);
      lags_.push_back(lag);
    });
    if (!status) error_ = status.error();
  }
  ~Consumer() {
    if (link_) link_->Close();  // no delivery after the members are gone
  }

  // Empty when it is consuming.
  const std::string& error() const { return error_; }
  rabbit::Amqp& link() { return *link_; }
  spooltest::Times Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  // Each arrival's delay behind its point's time, ms (meaningful for points stamped with NowMs).
  std::vector<std::int64_t> Lags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lags_;
  }

 private:
  std::mutex mutex_;  // guards got_ and lags_
  spooltest::Times got_;
  std::vector<std::int64_t> lags_;
  std::string error_;
  std::unique_ptr<rabbit::Amqp> link_;
};

// The driver publishing over `publisher` with a spool of its own.
struct Driver {
  Driver(std::unique_ptr<rabbit::Amqp> publisher, const std::string& name) : link(publisher.get()) {
    spool::Store::Options options;
    options.dir = dir.file("spool");
    auto opened = spool::Store::Open(options);
    if (!opened) {
      error = opened.error();
      return;
    }
    store = opened->get();
    driver::Identity id;
    id.driverId = name;
    id.projectID = "p";
    id.sendMethod = "rabbit";
    app = std::make_unique<driver::app>(id, logger::NewLogger("error"), nullptr, std::move(publisher), nullptr,
                                        std::move(*opened));
  }

  testsupport::TempDir dir;
  rabbit::Amqp* link;
  spool::Store* store = nullptr;  // owned by app
  std::string error;              // empty when the spool opened
  std::unique_ptr<driver::app> app;
};

TEST(SpoolAmqpOutage, RabbitStoppedAndStartedLosesNothing) {
  RabbitMq& broker = RabbitMq::Shared();
  ASSERT_TRUE(broker.ready()) << broker.log();
  Consumer consumer(broker);
  ASSERT_EQ(consumer.error(), "");
  // The publisher at its usual pace (1 s doubling).
  auto publisher = rabbit::NewAmqp(broker.host(), broker.port(), "guest", "guest", "/");
  ASSERT_TRUE(publisher.ok()) << publisher.error();
  Driver driver(std::move(*publisher), "outage");
  ASSERT_EQ(driver.error, "");

  spooltest::Producer producer([&](const driver::Point& p) { (void)driver.app->WritePoints(p); });
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 400; }, 10s));
  ASSERT_EQ(broker.ctl({"stop_app"}), 0);
  producer.Record();  // from the stop on
  const int atStop = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atStop + 2400; }, 40s));
  // The status page's view: the connection's own state, and the spool holding what cannot go out.
  const auto status = diagnostics::StatusBoard::Global().Take();
  const std::vector<std::pair<std::string, diagnostics::LinkState>> reconnecting{
      {"amqp", diagnostics::LinkState::kReconnecting}};
  EXPECT_EQ(status.links, reconnecting);
  ASSERT_TRUE(status.spool.has_value());
  EXPECT_EQ(status.spool->state, "waiting");
  EXPECT_GT(status.spool->queued, 0u);
  EXPECT_GT(status.spool->bytes, 0u);
  ASSERT_EQ(broker.ctl({"start_app"}), 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return !driver.link->IsClosed() && driver.store->Points() == 0; }, 90s));
  EXPECT_EQ(diagnostics::StatusBoard::Global().Take().links.at(0).second, diagnostics::LinkState::kUp);
  const int atDrained = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atDrained + 200; }, 10s));
  producer.Stop();
  const spooltest::Times produced = producer.Recorded();

  EXPECT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(consumer.Got(), produced); }, 30s));
  spooltest::ExpectOrdered(consumer.Got(), "consumer", kRepeats);
  EXPECT_GE(driver.store->counters().Spooled(), 2400u);
  EXPECT_EQ(driver.store->counters().Replayed(), driver.store->counters().Spooled());
}

// A two-node RabbitMQ cluster on loopback, the driver listing both nodes: the node in use freezes;
// the publishes it does not confirm end its link, the driver moves to the other node, and every point
// from the freeze on arrives there within 20 s; the frozen node killed and started again changes
// nothing.
TEST(SpoolAmqpOutage, AFrozenClusterNodeLeavesThePointsToTheOther) {
  RabbitMq first;
  ASSERT_TRUE(first.ready()) << first.log();
  RabbitMq second(RabbitMq::Peer{first});
  ASSERT_TRUE(second.ready()) << second.log();
  ASSERT_TRUE(second.JoinCluster(first)) << second.log();
  Consumer consumer(second);  // its queue on the node that stays
  ASSERT_EQ(consumer.error(), "");
  const utils::HostPort stays{second.host(), second.port()};
  auto publisher = rabbit::NewAmqp({{first.host(), first.port()}, stays}, "guest", "guest", "/");
  ASSERT_TRUE(publisher.ok()) << publisher.error();
  Driver driver(std::move(*publisher), "cluster");
  ASSERT_EQ(driver.error, "");

  spooltest::Producer producer([&](const driver::Point& p) { (void)driver.app->WritePoints(p); });
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 200; }, 10s));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(spooltest::FirstPointsArriveWithin(
      producer, [&] { first.signal(SIGSTOP); }, [&] { return consumer.Got(); }, 20s));
  EXPECT_EQ(driver.link->Node(), stays.Text());

  // The frozen node dies and comes back into the cluster: the link stays where it is.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.start()) << first.log();
  const int atRestart = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atRestart + 240; }, 20s));
  producer.Stop();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(driver.link->Node(), stays.Text());
  EXPECT_EQ(driver.link->ConnectionState(), rabbit::Amqp::State::kConnected);
  const spooltest::Times produced = producer.Recorded();
  EXPECT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(consumer.Got(), produced); }, 30s));
  spooltest::ExpectOrdered(consumer.Got(), "consumer", kRepeats);
}

// A broker that freezes (SIGSTOP: its kernel still takes every byte, nothing answers) until the
// link is declared lost, and is then killed, losing whatever sat in its buffers, and started again:
// every point measured from the freeze on arrives, and handing a point over never waits for the
// broker. The driver's own timing, but for a quick reconnect once the broker is back.
TEST(SpoolAmqpOutage, RabbitFrozenThenKilledLosesNothingAndNeverHoldsThePoll) {
  RabbitMq broker;  // its own: the other cases share theirs
  ASSERT_TRUE(broker.ready()) << broker.log();
  Consumer consumer(broker);
  ASSERT_EQ(consumer.error(), "");
  // The publisher reaches the broker through a gate, kept shut after the kill until the consumer is
  // back: nothing replayed goes to a broker where nobody listens yet.
  testsupport::TcpGate gate(broker.port());
  rabbit::Timing timing;
  timing.reconnectMax = 1s;
  auto publisher = rabbit::NewAmqp(broker.host(), gate.port(), "guest", "guest", "/", timing);
  ASSERT_TRUE(publisher.ok()) << publisher.error();
  Driver driver(std::move(*publisher), "frozen");
  ASSERT_EQ(driver.error, "");

  spooltest::Producer producer([&](const driver::Point& p) { (void)driver.app->WritePoints(p); });
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 200; }, 10s));
  testing::internal::CaptureStderr();
  broker.signal(SIGSTOP);
  producer.Record();
  // Frozen until a send's confirmation is overdue and the link counts as lost (Timing::send), and
  // two seconds more of points going to the spool.
  EXPECT_TRUE(testsupport::wait_until([&] { return driver.link->IsClosed(); }, 20s));
  const int atLoss = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atLoss + 240; }, 10s));
  EXPECT_GT(driver.store->Points(), 0u);
  gate.Close();
  broker.signal(SIGKILL);
  const std::uint64_t consumerLinks = consumer.link().Reconnects();
  ASSERT_TRUE(broker.start()) << broker.log();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return consumer.link().Reconnects() > consumerLinks && !consumer.link().IsClosed(); }, 30s));
  gate.Open();
  EXPECT_TRUE(testsupport::wait_until([&] { return !driver.link->IsClosed() && driver.store->Points() == 0; }, 60s));
  const int atDrained = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atDrained + 120; }, 10s));
  producer.Stop();
  const spooltest::Times produced = producer.Recorded();

  EXPECT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(consumer.Got(), produced); }, 30s));
  (void)testing::internal::GetCapturedStderr();
  spooltest::ExpectOrdered(consumer.Got(), "consumer", kRepeats);
  EXPECT_GT(driver.store->counters().Spooled(), 0u);
  EXPECT_EQ(driver.store->counters().Dropped(), 0u);
  EXPECT_LT(producer.Longest(), 100ms);
}

// The publisher on a long link: 100 ms each way (a 200 ms round trip) between it and the broker.
struct LongLink {
  explicit LongLink(RabbitMq& broker, rabbit::Timing timing = Quick())
      : proxy(broker.port(), {.delay = std::chrono::milliseconds(100)}) {
    auto publisher = rabbit::NewAmqp(broker.host(), proxy.port(), "guest", "guest", "/", timing);
    if (!publisher) {
      error = publisher.error();
      return;
    }
    driver = std::make_unique<Driver>(std::move(*publisher), "long");
    error = driver->error;
  }
  testsupport::LinkProxy proxy;
  std::unique_ptr<Driver> driver;
  std::string error;  // empty when connected with a spool
};

// 20 devices polled once a second each on a 200 ms round trip: the platform sees every point within
// a second or two, not an ever older backlog.
TEST(SpoolAmqpLongLink, KeepsUpWithTwentyPointsASecond) {
  RabbitMq& broker = RabbitMq::Shared();
  ASSERT_TRUE(broker.ready()) << broker.log();
  Consumer consumer(broker);
  ASSERT_EQ(consumer.error(), "");
  LongLink link(broker);
  ASSERT_EQ(link.error, "");
  spooltest::Times produced;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {  // 20 s at 20 points/s
    const std::string device = "ll" + std::to_string(i % 20);
    const std::int64_t time = NowMs();
    (void)link.driver->app->WritePoints(spooltest::MakePoint(device, time));
    produced[device].push_back(time);
    next += 50ms;
    std::this_thread::sleep_until(next);  // the polls' pace
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(consumer.Got(), produced); }, 20s));
  std::vector<std::int64_t> lags = consumer.Lags();
  std::sort(lags.begin(), lags.end());
  ASSERT_FALSE(lags.empty());
  EXPECT_LE(lags[lags.size() / 2], 2000) << "median lag, ms";
  EXPECT_EQ(link.driver->store->counters().Spooled(), 0u);
}

// Faults of a long link, each while four devices publish 120 points a second: every point from the
// fault on arrives, in order per device.
//   black hole: the link goes silent (no FIN, no RST); no confirmation comes within the send
//               deadline, the connection is declared lost, the unconfirmed points go to the spool
//   cut:        500 points unconfirmed in a silent link (a longer send deadline), then every
//               connection is reset
//   nack:       the consumer's queue, full, rejects publishes for two seconds (basic.nack)
TEST(SpoolAmqpLongLink, SilenceACutWithPointsInFlightAndNacksLoseNothing) {
  RabbitMq& broker = RabbitMq::Shared();
  ASSERT_TRUE(broker.ready()) << broker.log();
  for (const std::string fault : {"black hole", "cut", "nack"}) {
    SCOPED_TRACE(fault);
    rabbit::Timing timing = Quick();
    if (fault == "cut") timing.send = 15s;
    std::unique_ptr<Consumer> consumer;
    std::unique_ptr<testsupport::RejectingQueue> queue;
    std::mutex queueMutex;  // guards queueGot
    spooltest::Times queueGot;
    if (fault == "nack") {
      queue = std::make_unique<testsupport::RejectingQueue>(broker, "long.rejecting", "data.p.#", 50,
                                                             [&](const std::string& body) {
                                                               auto p = spooltest::ReadPoint(body);
                                                               std::lock_guard<std::mutex> lock(queueMutex);
                                                               if (p) queueGot[p->first].push_back(p->second);
                                                             });
      ASSERT_EQ(queue->error(), "");
    } else {
      consumer = std::make_unique<Consumer>(broker);
      ASSERT_EQ(consumer->error(), "");
    }
    auto got = [&] {
      if (consumer) return consumer->Got();
      std::lock_guard<std::mutex> lock(queueMutex);
      return queueGot;
    };
    LongLink link(broker, timing);
    ASSERT_EQ(link.error, "");
    spool::Store& store = *link.driver->store;
    testing::internal::CaptureStderr();
    spooltest::Producer producer([&](const driver::Point& p) { (void)link.driver->app->WritePoints(p); });
    ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 200; }, 10s));
    producer.Record();
    if (fault == "black hole") {
      link.proxy.SetBlackHole(true);
      EXPECT_TRUE(testsupport::wait_until([&] { return store.Points() > 0; }, 15s));
      link.proxy.SetBlackHole(false);
    } else if (fault == "cut") {
      link.proxy.SetBlackHole(true);
      EXPECT_TRUE(testsupport::wait_until([&] { return link.driver->link->Unconfirmed() >= 500; }, 15s));
      link.proxy.CutAll();
      link.proxy.SetBlackHole(false);
      EXPECT_TRUE(testsupport::wait_until([&] { return store.Points() > 0; }, 15s));
    } else {
      queue->Pause(true);
      EXPECT_TRUE(testsupport::wait_until([&] { return store.Points() > 0; }, 15s));
      std::this_thread::sleep_for(2s);  // the outage's length
      queue->Pause(false);
    }
    // Two seconds more of points after the fault ended. (While a device publishes faster than one
    // point per round trip its new points keep going behind its stored ones: the spool empties once
    // the polls stop.)
    const int atEnd = producer.Count();
    ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atEnd + 240; }, 10s));
    producer.Stop();
    EXPECT_TRUE(testsupport::wait_until([&] { return store.Points() == 0 && !link.driver->link->IsClosed(); }, 60s));
    const spooltest::Times produced = producer.Recorded();
    EXPECT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(got(), produced); }, 30s));
    (void)testing::internal::GetCapturedStderr();
    // A refusal answered after later points of its device were taken lets those arrive first.
    if (fault != "nack") spooltest::ExpectOrdered(got(), fault.c_str(), fault == "cut" ? 1000 : 500);
    EXPECT_GT(store.counters().Spooled(), 0u);
    EXPECT_EQ(store.counters().Dropped(), 0u);
    EXPECT_EQ(store.counters().Refused(), 0u);
  }
}

}  // namespace
