// A narrow, long link (8,000 bytes a second each way, 50 ms each way) that black-holes for half a
// minute while points keep coming, then returns: the backlog drains over the narrow link and every
// point arrives, with the broker connection made again once or twice, not in a loop. And a short hole
// at a middlebox that drops what it took loses nothing either.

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

namespace {

// A hole shorter than the time it takes to declare the link lost, at a middlebox that took the bytes
// and dropped them (the client's TCP saw them acknowledged). The points in the hole must still
// arrive: at QoS 0 the round trip asked for after them is never answered; at QoS 1 their PUBACKs
// never come while later ones do, which no broker does, and ends the link.
TEST(NarrowLink, AShortHoleAtAMiddleboxLosesNothing) {
  for (const int qos : {0, 1}) {
    SCOPED_TRACE(qos);
    testsupport::Mosquitto broker;
    testsupport::MqttSubscriber sub(broker, "data/#");
    ASSERT_TRUE(sub.ready());
    testsupport::LinkProxy link(broker.port());
    testsupport::TempDir dir;
    testing::internal::CaptureStderr();
    spooltest::Uplink up = spooltest::OpenUplink({{"127.0.0.1", link.port()}}, {}, dir.file("spool"), qos, "short");
    ASSERT_TRUE(up.app);
    spooltest::Producer producer([&](const driver::Point& p) { (void)up.app->WritePoints(p); }, 3, 100ms);
    producer.Record();
    ASSERT_TRUE(testsupport::wait_until([&] { return sub.messages().size() >= 30; }, 10s));
    link.SetBlackHole(true);
    const int atHole = producer.Count();
    ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atHole + 60; }, 10s));  // 2 s
    link.SetBlackHole(false);
    const int atBack = producer.Count();
    ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atBack + 60; }, 10s));
    producer.Stop();
    const spooltest::Times produced = producer.Recorded();
    EXPECT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(Received(sub), produced); }, 30s));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("消息队列连接错误"), std::string::npos) << log;
  }
}

}  // namespace
