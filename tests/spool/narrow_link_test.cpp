// A narrow, long link (8,000 bytes a second each way, 50 ms each way) that black-holes for half a
// minute while points keep coming, then returns: the backlog drains over the narrow link and every
// point arrives, with the broker connection made again once or twice, not in a loop.

#include "spool/arrivals.h"
#include "spool/points.h"
#include "spool/producer.h"
#include "spool/uplink.h"
#include "support/link_proxy.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

spooltest::Times Received(testsupport::MqttSubscriber& sub) {
  spooltest::Times out;
  for (const auto& m : sub.messages()) {
    if (auto p = spooltest::ReadPoint(m.payload)) out[p->first].push_back(p->second);
  }
  return out;
}

TEST(NarrowLink, ABacklogAfterABlackHoleDrainsWithoutAReconnectLoop) {
  testsupport::Mosquitto broker;
  testsupport::MqttSubscriber sub(broker, "data/#");
  ASSERT_TRUE(sub.ready());
  testsupport::LinkProxy link(broker.port(), {50ms, 8000});
  testsupport::TempDir dir;
  mqtt::Timing timing;
  timing.connect = 5s;  // an attempt lost in the hole is given up soon after the link returns
  testing::internal::CaptureStderr();
  spooltest::Uplink up = spooltest::OpenUplink({{"127.0.0.1", link.port()}}, timing, dir.file("spool"), 0, "narrow");
  ASSERT_TRUE(up.app);
  // Three meters, ten polls a second each: about a third of the link.
  spooltest::Producer producer([&](const driver::Point& p) { (void)up.app->WritePoints(p); }, 3, 100ms);
  producer.Record();
  ASSERT_TRUE(testsupport::wait_until([&] { return sub.messages().size() >= 30; }, 10s));

  link.SetBlackHole(true);
  const int atHole = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atHole + 900; }, 60s));  // 30 s
  EXPECT_GT(up.held->Points(), 300u) << "the outage left no backlog to drain";
  const std::uint64_t connections = link.Connections();
  link.SetBlackHole(false);

  // The backlog (about 100 KB) drains in well under a minute at this rate, with live points on top.
  EXPECT_TRUE(testsupport::wait_until([&] { return up.client->IsConnected() && up.held->Points() == 0; }, 120s));
  const int atDrained = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atDrained + 30; }, 10s));
  producer.Stop();
  const spooltest::Times produced = producer.Recorded();
  EXPECT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(Received(sub), produced); }, 60s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LE(link.Connections() - connections, 2u) << log;
}

}  // namespace
