// Store-and-forward against a real mosquitto that goes away: every point measured during the outage
// arrives afterwards, in order per device, with its own time; also across a kill -9 of the publisher.

#include "api/client.h"
#include "conn/rabbit/amqp.h"
#include "conn/mqtt/mqtt.h"
#include "driver/application.h"
#include "logger/logger.h"
#include "spool/store.h"

#include "spool/arrivals.h"
#include "spool/points.h"
#include "spool/producer.h"
#include "spool/uplink.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/tcp_gate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::MqttSubscriber;

using spooltest::ExpectOrdered;
using spooltest::Times;  // here: times in arrival order
using spooltest::OpenUplink;
using spooltest::Uplink;

Times received(MqttSubscriber& sub) {
  Times out;
  for (const auto& m : sub.messages()) {
    if (auto p = spooltest::ReadPoint(m.payload)) out[p->first].push_back(p->second);
  }
  return out;
}

// A QoS 1 re-send of the last moments before a loss: at most two seconds of one device's points.
constexpr int kRepeats = 60;

// Whether the union of both subscribers holds every wanted time.
bool AllArrived(const Times& wanted, MqttSubscriber& a, MqttSubscriber& b) {
  Times got = received(a);
  for (auto& [device, times] : received(b)) got[device].insert(got[device].end(), times.begin(), times.end());
  return spooltest::HoldsAll(got, wanted);
}

TEST(SpoolOutage, MosquittoGoneForTwentySecondsLosesNothing) {
  Mosquitto broker;
  MqttSubscriber before(broker, "data/#");
  ASSERT_TRUE(before.ready());
  testsupport::TempDir dir;
  mqtt::Timing timing;
  timing.publish = 2s;
  // QoS 1: a point counts as sent once acknowledged.
  Uplink up = OpenUplink({{broker.host(), broker.port()}}, timing, dir.file("spool"), 1, "outage");
  ASSERT_TRUE(up.app);
  mqtt::Mqtt* client = up.client;
  spool::Store* held = up.held;
  driver::app& app = *up.app;

  // Recorded from the moment the broker is gone: a point the broker acknowledged just before it went
  // away is the broker's to lose.
  spooltest::Producer producer([&](const driver::Point& p) { (void)app.WritePoints(p); });
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 400; }, 10s));
  broker.stop();
  producer.Record();
  const int atStop = producer.Count();
  // Twenty seconds of points at 120/s.
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atStop + 2400; }, 40s));
  ASSERT_TRUE(broker.start());
  MqttSubscriber after(broker, "data/#");
  ASSERT_TRUE(after.ready());
  EXPECT_GT(held->Points(), 0u);
  // Back, and the spool drained while new points keep coming.
  EXPECT_TRUE(testsupport::wait_until([&] { return client->IsConnected() && held->Points() == 0; }, 60s));
  const int atDrained = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atDrained + 200; }, 10s));
  producer.Stop();
  const Times produced = producer.Recorded();

  EXPECT_TRUE(testsupport::wait_until([&] { return AllArrived(produced, before, after); }, 30s));
  ExpectOrdered(received(before), "before", kRepeats);
  ExpectOrdered(received(after), "after", kRepeats);
  EXPECT_GE(held->counters().Spooled(), 2400u);
  EXPECT_EQ(held->counters().Replayed(), held->counters().Spooled());
  EXPECT_EQ(held->counters().Dropped(), 0u);
}

// A broker that freezes (SIGSTOP: its kernel still takes every byte, nothing answers) and is then
// killed, losing whatever sat in its buffers: every point measured from the freeze on arrives, at
// both QoS levels, and handing a point over never waits for the broker.
class FrozenBroker : public testing::TestWithParam<int> {};

TEST_P(FrozenBroker, FrozenThenKilledLosesNothingAndNeverHoldsThePoll) {
  Mosquitto broker;
  MqttSubscriber before(broker, "data/#");
  ASSERT_TRUE(before.ready());
  testsupport::TempDir dir;
  // The client reaches the broker through a gate, kept shut while the broker restarts until the
  // second subscriber is in place: nothing replayed goes to a broker nobody listens to.
  testsupport::TcpGate gate(broker.port());
  mqtt::Timing timing;  // declared lost about 1.5 s into the freeze
  timing.pingIdle = 500ms;
  timing.pingTimeout = 1000ms;
  Uplink up = OpenUplink({{broker.host(), gate.port()}}, timing, dir.file("spool"), GetParam(), "frozen");
  ASSERT_TRUE(up.app);
  mqtt::Mqtt* client = up.client;
  spool::Store* held = up.held;
  driver::app& app = *up.app;

  spooltest::Producer producer([&](const driver::Point& p) { (void)app.WritePoints(p); });
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 200; }, 10s));
  testing::internal::CaptureStderr();
  broker.signal(SIGSTOP);
  producer.Record();
  const int atFreeze = producer.Count();
  // Six seconds of points at 120/s, then the frozen broker dies and comes back.
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atFreeze + 720; }, 20s));
  gate.Close();
  broker.signal(SIGKILL);
  broker.signal(SIGCONT);
  broker.stop();
  ASSERT_TRUE(broker.start());
  MqttSubscriber after(broker, "data/#");
  ASSERT_TRUE(after.ready());
  gate.Open();
  EXPECT_TRUE(testsupport::wait_until([&] { return client->IsConnected() && held->Points() == 0; }, 60s));
  const int atDrained = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atDrained + 120; }, 10s));
  producer.Stop();
  const Times produced = producer.Recorded();

  EXPECT_TRUE(testsupport::wait_until([&] { return AllArrived(produced, before, after); }, 30s));
  (void)testing::internal::GetCapturedStderr();
  ExpectOrdered(received(after), "after", kRepeats);
  EXPECT_GT(held->counters().Spooled(), 0u);
  EXPECT_EQ(held->counters().Dropped(), 0u);
  EXPECT_LT(producer.Longest(), 100ms);
}

INSTANTIATE_TEST_SUITE_P(Qos, FrozenBroker, testing::Values(0, 1),
                         [](const auto& info) { return "Qos" + std::to_string(info.param); });

// Two independent brokers listed: the one in use freezes. With the default liveness times the
// points flow through the other within 20 s, and every point from the freeze on arrives (those
// written into the frozen broker's socket go again from the spool); the frozen broker killed and
// started again changes nothing.
TEST(SpoolOutage, ABrokerListMovesOnFromAFrozenNodeAndStaysOnTheNext) {
  Mosquitto a;
  Mosquitto b;
  MqttSubscriber onA(a, "data/#");
  MqttSubscriber onB(b, "data/#");
  ASSERT_TRUE(onA.ready() && onB.ready());
  testsupport::TempDir dir;
  const utils::HostPort nodeB{b.host(), b.port()};
  Uplink up = OpenUplink({{a.host(), a.port()}, nodeB}, mqtt::Timing{}, dir.file("spool"), 1, "pair");
  ASSERT_TRUE(up.app);
  mqtt::Mqtt* client = up.client;
  driver::app& app = *up.app;

  spooltest::Producer producer([&](const driver::Point& p) { (void)app.WritePoints(p); });
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 200; }, 10s));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(spooltest::FirstPointsArriveWithin(producer, [&] { a.signal(SIGSTOP); }, [&] { return received(onB); }, 20s));
  EXPECT_EQ(client->Node(), nodeB.Text());

  // The frozen node dies and comes back: the link stays where it is.
  a.signal(SIGKILL);
  a.signal(SIGCONT);
  a.stop();
  ASSERT_TRUE(a.start());
  const int atRestart = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atRestart + 240; }, 20s));
  producer.Stop();
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->Node(), nodeB.Text());
  const Times produced = producer.Recorded();

  EXPECT_TRUE(testsupport::wait_until([&] { return AllArrived(produced, onA, onB); }, 30s));
  (void)testing::internal::GetCapturedStderr();
  ExpectOrdered(received(onB), "on b", kRepeats);
  EXPECT_EQ(up.held->counters().Dropped(), 0u);
}

// The same with the MQTT listeners of a real two-node RabbitMQ cluster on loopback.
TEST(SpoolOutage, AFrozenRabbitClusterNodeLeavesThePointsToTheOther) {
  testsupport::RabbitMq first({}, true);
  ASSERT_TRUE(first.ready()) << first.log();
  testsupport::RabbitMq second(testsupport::RabbitMq::Peer{first, true});
  ASSERT_TRUE(second.ready()) << second.log();
  ASSERT_TRUE(second.JoinCluster(first)) << second.log();
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::port_open(second.mqttPort()); }, 60s));
  // What reaches the node that stays, by device.
  std::mutex gotMutex;
  Times got;
  auto watcher = mqtt::NewMqtt(second.host(), second.mqttPort(), "", "");
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  ASSERT_TRUE((*watcher)->Message("data/#", [&](mqtt::Mqtt&, const mqtt::Message& m) {
    if (auto p = spooltest::ReadPoint(m.payload)) {
      std::lock_guard lock(gotMutex);
      got[p->first].push_back(p->second);
    }
  }, 1));
  const auto arrived = [&] {
    std::lock_guard lock(gotMutex);
    return got;
  };
  testsupport::TempDir dir;
  const utils::HostPort stays{second.host(), second.mqttPort()};
  Uplink up = OpenUplink({{first.host(), first.mqttPort()}, stays}, mqtt::Timing{}, dir.file("spool"), 1, "cluster");
  ASSERT_TRUE(up.app);
  driver::app& app = *up.app;

  spooltest::Producer producer([&](const driver::Point& p) { (void)app.WritePoints(p); });
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= 200; }, 10s));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(spooltest::FirstPointsArriveWithin(producer, [&] { first.signal(SIGSTOP); }, arrived, 20s));
  EXPECT_EQ(up.client->Node(), stays.Text());

  first.signal(SIGKILL);
  ASSERT_TRUE(first.start()) << first.log();
  const int atRestart = producer.Count();
  ASSERT_TRUE(testsupport::wait_until([&] { return producer.Count() >= atRestart + 240; }, 20s));
  producer.Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(up.client->Node(), stays.Text()) << err;
  const Times produced = producer.Recorded();
  EXPECT_TRUE(testsupport::wait_until([&] { return spooltest::HoldsAll(arrived(), produced); }, 30s)) << err;
  ExpectOrdered(arrived(), "on the second node", kRepeats);
}

// The last "produced N" a feeder printed.
std::int64_t Produced(const std::string& file) {
  const std::string text = testsupport::read_file(file);
  const auto at = text.rfind("produced ");
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + 9));
}

TEST(SpoolOutage, PointsSpooledBeforeAKillArriveAfterTheRestart) {
  Mosquitto broker;
  MqttSubscriber before(broker, "data/#");
  ASSERT_TRUE(before.ready());
  testsupport::TempDir dir;
  const std::int64_t base = 1700000000000;
  testsupport::Process::Options o;
  o.output_file = dir.file("feeder1.out");
  testsupport::Process first({MRD_SPOOL_FEEDER, std::to_string(broker.port()), dir.file("spool"), std::to_string(base)}, o);
  ASSERT_TRUE(testsupport::wait_until([&] { return Produced(o.output_file) >= 50; }, 10s));
  broker.stop();
  const std::int64_t atStop = Produced(o.output_file);
  ASSERT_TRUE(testsupport::wait_until([&] { return Produced(o.output_file) >= atStop + 250; }, 20s));
  first.signal(SIGKILL);
  first.wait(5s);
  const std::int64_t killedAt = Produced(o.output_file);  // per device; the next ten may exist too
  ASSERT_TRUE(broker.start());
  MqttSubscriber after(broker, "data/#");
  ASSERT_TRUE(after.ready());

  o.output_file = dir.file("feeder2.out");
  testsupport::Process second({MRD_SPOOL_FEEDER, std::to_string(broker.port()), dir.file("spool"),
                               std::to_string(base + 10000000)}, o);
  // Everything measured while the broker was gone, but for the last second before the kill (25 points
  // per device), which a crash may lose.
  Times wanted;
  for (int d = 0; d < 4; ++d) {
    for (std::int64_t i = atStop + 10; i < killedAt - 25; ++i) wanted["d" + std::to_string(d)].push_back(base + i);
  }
  ASSERT_GT(killedAt - 25, atStop + 10);
  EXPECT_TRUE(testsupport::wait_until([&] { return AllArrived(wanted, before, after); }, 60s));
  ExpectOrdered(received(before), "before", kRepeats);
  ExpectOrdered(received(after), "after", kRepeats);
  second.stop();
}

}  // namespace
