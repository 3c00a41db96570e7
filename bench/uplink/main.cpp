// The uplink's figures, each over several runs (min / median / max) with the load average:
//   lost after   seconds from freezing the broker (SIGSTOP) to the client declaring it lost, while
//                500 points/s are published at QoS 0 with the default liveness settings; anchor: Send
//                on the producing thread with pings only once per keep-alive without sending (the
//                earlier rule), capped
//   kept/s       points per second taken into the spool during a 15 s freeze (500/s produced)
//   replayed/s   points per second replayed after the frozen broker was killed and started again
//   cpu/point    the process's CPU per point at 500 points/s through the app (the uplink thread,
//                delivery confirmed) against Mqtt::Send on the producing thread (the anchor: no
//                confirmation at QoS 0; at QoS 1 a wait for each PUBACK)
//   confirmed/s  points per second the broker confirmed when 20,000 are handed over at once to the
//                uplink (no spool), over AMQP (publisher confirms) to RabbitMQ, MQTT QoS 1 to the
//                same RabbitMQ (its MQTT listener: the anchor), and MQTT QoS 0 and 1 to mosquitto,
//                on loopback and through a long link (a proxy adding 100 ms each way). AMQP is
//                judged against the anchor on the same link in the same run: both clients then
//                wait for one broker, so the ratio compares the clients. AMQP against mosquitto's
//                QoS 1 is printed for information: it compares two brokers.
//
//   uplink_bench [--runs 3] [--freeze 15] [--only confirmed]

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/application.h"
#include "driver/broker_link.h"
#include "driver/payload.h"
#include "logger/logger.h"
#include "models/tag.h"
#include "spool/forwarder.h"
#include "spool/store.h"

#include "bench/support/figures.h"
#include "bench/support/points.h"
#include "support/link_proxy.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/rejecting_queue.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 50;
constexpr int kRate = 500;  // points/s

using benchutil::CpuSeconds;
using benchutil::LoadAverage;
using benchutil::Report;
using benchutil::Seconds;

using benchutil::MakePoint;

std::unique_ptr<mqtt::Mqtt> connect(testsupport::Mosquitto& broker, const mqtt::Timing& timing) {
  auto m = mqtt::NewMqtt(broker.host(), broker.port(), "", "", timing);
  if (!m) {
    std::fprintf(stderr, "mqtt: %s\n", m.error().c_str());
    std::exit(1);
  }
  return std::move(*m);
}

std::unique_ptr<spool::Store> openStore(const std::string& dir) {
  spool::Store::Options o;
  o.dir = dir;
  auto s = spool::Store::Open(o);
  if (!s) {
    std::fprintf(stderr, "spool: %s\n", s.error().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

std::unique_ptr<driver::app> newApp(std::unique_ptr<mqtt::Mqtt> m, std::unique_ptr<spool::Store> store, int qos) {
  driver::Identity id;
  id.driverId = "bench";
  id.projectID = "bench";
  id.mqttQos = qos;
  return std::make_unique<driver::app>(id, logger::NewLogger("off"), std::move(m), nullptr, nullptr, std::move(store));
}

// Calls `write(i)` kRate times a second on its own thread until stopped.
class Producer {
 public:
  explicit Producer(std::function<void(std::int64_t)> write) : write_(std::move(write)) {
    thread_ = std::thread([this] {
      auto next = Clock::now();
      for (std::int64_t i = 0; !stop_; ++i) {
        write_(i);
        ++count_;
        next += std::chrono::microseconds(1000000 / kRate);
        std::this_thread::sleep_until(next);  // the production pace
      }
    });
  }
  ~Producer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t count() const { return count_; }

 private:
  std::function<void(std::int64_t)> write_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> count_{0};
  std::thread thread_;
};

// Seconds from SIGSTOP to the client's loss, at most `cap` (then `cap`); the broker is thawed after.
// Points go through the app (the uplink), or with `direct` by Mqtt::Send on the producing thread.
double lostAfter(testsupport::Mosquitto& broker, const mqtt::Timing& timing, std::chrono::seconds cap, bool direct) {
  auto m = connect(broker, timing);
  mqtt::Mqtt* client = m.get();
  std::unique_ptr<driver::app> app;
  if (!direct) app = newApp(std::move(m), nullptr, 0);
  Producer producer([&](std::int64_t i) {
    const driver::Point p = MakePoint(static_cast<int>(i % kDevices), i);
    if (direct) {
      (void)m->Send("data/bench/" + p.ID, driver::WritePayload(p).json, 0);
    } else {
      (void)app->WritePoints(p);
    }
  });
  std::this_thread::sleep_for(1s);  // publishing steadily before the freeze
  broker.signal(SIGSTOP);
  const auto t0 = Clock::now();
  testsupport::wait_until([&] { return !client->IsConnected(); }, cap);
  const double took = Seconds(Clock::now() - t0);
  broker.signal(SIGCONT);
  producer.Stop();
  return took;
}

constexpr int kConfirmedPoints = 20000;

// Points per second from handing kConfirmedPoints over to the broker's confirmation of the last.
double confirmedRate(spool::Link& link, const std::string& prefix) {
  std::vector<std::string> payloads;
  payloads.reserve(kConfirmedPoints);
  for (int i = 0; i < kConfirmedPoints; ++i) {
    payloads.push_back(driver::WritePayload(MakePoint(i % kDevices, i)).json);
  }
  spool::Forwarder uplink(nullptr, link);
  const auto t0 = Clock::now();
  for (int i = 0; i < kConfirmedPoints; ++i) {
    const std::string device = "dev" + std::to_string(i % kDevices);
    (void)uplink.Send(device, prefix + device, std::move(payloads[i]), i);
  }
  if (!testsupport::wait_until([&] { return uplink.Delivered() >= kConfirmedPoints; }, 120s)) {
    std::fprintf(stderr, "confirmed: only %llu of %d\n", static_cast<unsigned long long>(uplink.Delivered()),
                 kConfirmedPoints);
  }
  return static_cast<double>(uplink.Delivered()) / Seconds(Clock::now() - t0);
}

// The confirmed/s rows: AMQP and MQTT QoS 0/1 (mosquitto), and MQTT QoS 1 to RabbitMQ's own MQTT
// listener (the same broker as AMQP's, each message kept in a queue as AMQP's are), each on loopback
// and through a 200 ms round trip.
void confirmedRows(testsupport::Mosquitto& mosquitto, int runs) {
  testsupport::RabbitMq rabbitmq(testsupport::RabbitMq::Tls{}, true);
  if (!rabbitmq.ready()) {
    std::fprintf(stderr, "rabbitmq: %s\n", rabbitmq.log().c_str());
    std::exit(1);
  }
  auto mqttTo = [](const std::string& host, int port) {
    auto m = mqtt::NewMqtt(host, port, "", "", mqtt::Timing{});
    if (!m) {
      std::fprintf(stderr, "mqtt: %s\n", m.error().c_str());
      std::exit(1);
    }
    return std::move(*m);
  };
  for (const int delayMs : {0, 100}) {
    const std::chrono::milliseconds delay(delayMs);
    // Queues that keep what the row publishes to RabbitMQ (without one the broker would return every
    // AMQP message); deleted with the row.
    testsupport::RejectingQueue amqpQueue(rabbitmq, "bench.amqp", "data.bench.#", 100000000);
    testsupport::RejectingQueue mqttQueue(rabbitmq, "bench.mqtt", "data.bench.#", 100000000, nullptr, "amq.topic");
    if (!amqpQueue.error().empty() || !mqttQueue.error().empty()) {
      std::fprintf(stderr, "queues: %s %s\n", amqpQueue.error().c_str(), mqttQueue.error().c_str());
      std::exit(1);
    }
    std::vector<double> amqp, rabbitQos1, qos0, qos1, judged, twoBrokers;
    for (int r = 0; r < runs; ++r) {
      const auto overAmqp = [&] {
        testsupport::LinkProxy proxy(rabbitmq.port(), {.delay = delay});
        auto a = rabbit::NewAmqp(rabbitmq.host(), delayMs == 0 ? rabbitmq.port() : proxy.port(), "guest", "guest", "/");
        if (!a) {
          std::fprintf(stderr, "amqp: %s\n", a.error().c_str());
          std::exit(1);
        }
        driver::BrokerLink link(nullptr, a->get(), 1);
        amqp.push_back(confirmedRate(link, "data.bench."));
      };
      const auto overRabbitMqtt = [&] {
        testsupport::LinkProxy proxy(rabbitmq.mqttPort(), {.delay = delay});
        auto m = mqttTo(rabbitmq.host(), delayMs == 0 ? rabbitmq.mqttPort() : proxy.port());
        driver::BrokerLink link(m.get(), nullptr, 1);
        rabbitQos1.push_back(confirmedRate(link, "data/bench/"));
      };
      // AMQP and its anchor take turns at going first: a load that changes during a run then
      // favours neither.
      if (r % 2 == 0) {
        overAmqp();
        overRabbitMqtt();
      } else {
        overRabbitMqtt();
        overAmqp();
      }
      for (int qos = 0; qos <= 1; ++qos) {
        testsupport::LinkProxy proxy(mosquitto.port(), {.delay = delay});
        auto m = mqttTo(mosquitto.host(), delayMs == 0 ? mosquitto.port() : proxy.port());
        driver::BrokerLink link(m.get(), nullptr, qos);
        (qos == 0 ? qos0 : qos1).push_back(confirmedRate(link, "data/bench/"));
      }
      judged.push_back(amqp.back() / rabbitQos1.back());
      twoBrokers.push_back(amqp.back() / qos1.back());
    }
    // Rows per link: "lo" loopback, "rtt" through the 200 ms round trip.
    const std::string where = delayMs == 0 ? " lo" : " rtt";
    Report(("confirmed/s AMQP" + where).c_str(), amqp, delayMs == 0 ? "(rabbitmq)" : "(rabbitmq; goal >= 2,000)");
    Report(("confirmed/s rabbit MQTT 1" + where).c_str(), rabbitQos1, "(anchor: QoS 1 into the same rabbitmq)");
    Report(("AMQP / rabbit MQTT 1" + where).c_str(), judged, "(judged against the anchor; goal >= 0.8)");
    Report(("confirmed/s mosquitto QoS 0" + where).c_str(), qos0, "(for information)");
    Report(("confirmed/s mosquitto QoS 1" + where).c_str(), qos1, "(for information)");
    Report(("AMQP / mosquitto QoS 1" + where).c_str(), twoBrokers, "(for information: two brokers)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int freeze = 15;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::atoi(argv[++i]);
    else if (a == "--freeze") freeze = std::atoi(argv[++i]);
    else if (a == "--only") only = argv[++i];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  testsupport::Mosquitto broker;
  if (only.empty() || only == "confirmed") confirmedRows(broker, runs);
  if (only == "confirmed") {
    std::printf("load average at end: %s\n", LoadAverage().c_str());
    return 0;
  }

  // Time to declare a frozen broker lost.
  std::vector<double> lost, lostAnchor;
  mqtt::Timing before;
  before.pingIdle = std::chrono::hours(1);  // pings only when nothing was sent for the keep-alive
  for (int r = 0; r < runs; ++r) {
    lost.push_back(lostAfter(broker, mqtt::Timing{}, 60s, false));
    lostAnchor.push_back(lostAfter(broker, before, 20s, true));
  }
  Report("frozen broker lost after s", lost, "(defaults; goal <= 15)");
  Report("anchor: keep-alive pings only, s", lostAnchor, "(capped at 20: not noticed)");

  // Points kept during a freeze and replayed after the frozen broker was killed and restarted.
  for (int qos = 0; qos <= 1; ++qos) {
    std::vector<double> kept, replayed;
    for (int r = 0; r < runs; ++r) {
      testsupport::TempDir dir;
      auto m = connect(broker, mqtt::Timing{});
      mqtt::Mqtt* client = m.get();
      auto store = openStore(dir.file("spool"));
      spool::Store* held = store.get();
      auto app = newApp(std::move(m), std::move(store), qos);
      Producer producer([&](std::int64_t i) { (void)app->WritePoints(MakePoint(static_cast<int>(i % kDevices), i)); });
      std::this_thread::sleep_for(1s);
      broker.signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(freeze));  // the outage's length
      const std::uint64_t spooled = held->counters().Spooled();
      kept.push_back(static_cast<double>(spooled) / freeze);
      broker.signal(SIGKILL);
      broker.signal(SIGCONT);
      broker.stop();
      broker.start();
      const std::uint64_t replayed0 = held->counters().Replayed();
      testsupport::wait_until([&] { return client->IsConnected(); }, 60s);
      const auto t0 = Clock::now();
      testsupport::wait_until([&] { return held->Points() == 0; }, 120s);
      replayed.push_back(static_cast<double>(held->counters().Replayed() - replayed0) / Seconds(Clock::now() - t0));
      producer.Stop();
    }
    Report(qos == 0 ? "QoS 0 kept during freeze points/s" : "QoS 1 kept during freeze points/s", kept,
           "(500 produced/s; the rest is in the window until the loss)");
    Report(qos == 0 ? "QoS 0 replayed after points/s" : "QoS 1 replayed after points/s", replayed,
           "(with 500/s live beside)");
  }

  // CPU per point: the uplink with confirmation against publishing on the producing thread.
  for (int qos = 0; qos <= 1; ++qos) {
    std::vector<double> uplink, anchor, ratio;
    for (int r = 0; r < runs; ++r) {
      {
        testsupport::TempDir dir;
        auto app = newApp(connect(broker, mqtt::Timing{}), openStore(dir.file("spool")), qos);
        const double c0 = CpuSeconds();
        Producer producer([&](std::int64_t i) { (void)app->WritePoints(MakePoint(static_cast<int>(i % kDevices), i)); });
        std::this_thread::sleep_for(5s);
        producer.Stop();
        uplink.push_back(1e6 * (CpuSeconds() - c0) / static_cast<double>(producer.count()));
      }
      {
        auto m = connect(broker, mqtt::Timing{});
        const double c0 = CpuSeconds();
        Producer producer([&](std::int64_t i) {
          const driver::Point p = MakePoint(static_cast<int>(i % kDevices), i);
          (void)m->Send("data/bench/" + p.ID, driver::WritePayload(p).json, qos);
        });
        std::this_thread::sleep_for(5s);
        producer.Stop();
        anchor.push_back(1e6 * (CpuSeconds() - c0) / static_cast<double>(producer.count()));
      }
      ratio.push_back(uplink.back() / anchor.back());
    }
    Report(qos == 0 ? "QoS 0 uplink cpu us/point" : "QoS 1 uplink cpu us/point", uplink, "(confirmed)");
    Report(qos == 0 ? "QoS 0 anchor Send cpu us/point" : "QoS 1 anchor Send cpu us/point", anchor,
           "(on the producing thread)");
    Report("uplink / anchor", ratio, "");
  }
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  return 0;
}
