// Store-and-forward over AMQP against a real rabbitmq-server that is stopped and started: every point
// measured during the outage arrives afterwards, in order per device.

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "diagnostics/status_board.h"
#include "driver/application.h"
#include "logger/logger.h"
#include "spool/store.h"

#include "spool/points.h"
#include "spool/producer.h"
#include "support/process.h"
#include "support/rabbitmq.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::RabbitMq;

TEST(SpoolAmqpOutage, RabbitStoppedAndStartedLosesNothing) {
  RabbitMq& broker = RabbitMq::Shared();
  ASSERT_TRUE(broker.ready()) << broker.log();
  // The consumer comes back quickly, the publisher at its usual pace (1 s doubling): the consumer's
  // queue is bound again before the replay starts.
  rabbit::Timing quick;
  quick.reconnectFirst = 200ms;
  quick.reconnectMax = 500ms;
  std::mutex mutex;       // guards got; declared before the consumer, which outlives neither
  spooltest::Times got;  // device → times in arrival order
  auto consumer = rabbit::NewAmqp(broker.host(), broker.port(), "guest", "guest", "/", quick);
  ASSERT_TRUE(consumer.ok()) << consumer.error();
  ASSERT_TRUE((*consumer)
                  ->Message("data", "data.p.#", "",
                            [&](const std::string&, const std::string& body) {
                              auto p = spooltest::ReadPoint(body);
                              std::lock_guard<std::mutex> lock(mutex);
                              if (p) got[p->first].push_back(p->second);
                            })
                  .ok());

  auto publisher = rabbit::NewAmqp(broker.host(), broker.port(), "guest", "guest", "/");
  ASSERT_TRUE(publisher.ok()) << publisher.error();
  rabbit::Amqp* link = publisher->get();
  testsupport::TempDir dir;
  spool::Store::Options options;
  options.dir = dir.file("spool");
  auto store = spool::Store::Open(options);
  ASSERT_TRUE(store.ok()) << store.error();
  spool::Store* held = store->get();
  driver::Identity id;
  id.driverId = "outage";
  id.projectID = "p";
  id.sendMethod = "rabbit";
  driver::app app(id, logger::NewLogger("error"), nullptr, std::move(*publisher), nullptr, std::move(*store));

  spooltest::Producer producer([&](const driver::Point& p) { (void)app.WritePoints(p); });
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
  EXPECT_TRUE(testsupport::wait_until([&] { return !link->IsClosed() && held->Points() == 0; }, 90s));
  EXPECT_EQ(diagnostics::StatusBoard::Global().Take().links.at(0).second, diagnostics::LinkState::kUp);
  const int atDrained = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atDrained + 200; }, 10s));
  producer.Stop();
  const spooltest::Times produced = producer.Recorded();

  auto arrived = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [device, times] : produced) {
      const auto& have = got[device];
      const std::set<std::int64_t> set(have.begin(), have.end());
      for (std::int64_t t : times) {
        if (!set.count(t)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(testsupport::wait_until(arrived, 30s));
  std::lock_guard<std::mutex> lock(mutex);
  // In order; twice only for a send cut off between its publish and the channel's close (sent again
  // from the spool).
  for (const auto& [device, times] : got) {
    int repeats = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
      ASSERT_LE(times[i - 1], times[i]) << device << " at " << i;
      if (times[i - 1] == times[i]) ++repeats;
    }
    EXPECT_LE(repeats, 2) << device;
  }
  EXPECT_GE(held->counters().Spooled(), 2400u);
  EXPECT_EQ(held->counters().Replayed(), held->counters().Spooled());
}

}  // namespace
