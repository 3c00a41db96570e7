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
#include "support/tcp_gate.h"

#include <gtest/gtest.h>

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
      std::lock_guard<std::mutex> lock(mutex_);
      if (p) got_[p->first].push_back(p->second);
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

 private:
  std::mutex mutex_;  // guards got_
  spooltest::Times got_;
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

}  // namespace
