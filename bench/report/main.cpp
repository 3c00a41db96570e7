// Report by exception: what the uplink carries and what a poll costs, `driver.report` every beside
// change, and change with the platform's records at info (log.platformLevel). The driver process
// polls DEVICES meters of 30 registers each, every INTERVAL s, over LINES simulated serial lines
// (rtu-sim on pseudo-terminals), publishing to a local mosquitto through a proxy that counts every
// byte of the broker connection each way (points, platform records, pings, acknowledgements,
// connects: what a metered link bills).
//
// Value model (--plant): "moving", every register is a random walk around 1000 (rtu-sim
// "random_walk": each second it moves by a uniform step in [-2, +2], kept within 900..1100), so a
// value stays inside a 1 % deadband (about ±10) for a minute or so before it leaves it: the many
// slow plant values of a typical meter; each device's registers walk on their own (every slave has
// its own seed). "steady": every register holds 1000, a plant where nothing moves.
//
// The three modes run at once, each driver with its own lines, simulators, proxy and broker (the
// same seeds: the same values), and once every device of all has published and WARMUP seconds
// more have passed, all are measured over the same RUNS windows of SECONDS seconds: the warm-up lets
// change reach its steady state (right after the start's full points every value sits in the
// middle of its band, and fewer leave it than later on), and the shared windows expose both to the
// same load, so each window's CPU ratio compares like with like. Each window counts points
// published and their bytes (payload, and whole MQTT packets), the driver's polls (its /metrics)
// and its CPU time per poll, each rate over the span its own figures were taken in; min / median /
// max over the windows, with the load average.
// Per hour: the windows' rate times 3600. Under change, the point counts leave out full points (a
// start's first, heartbeats): the heartbeat's share is added as DEVICES × 3600 / HEARTBEAT full
// points of the size every mode measured. The link's bytes are all that crossed the proxy in the
// window, heartbeats included: with windows as long as the heartbeat (or a whole number of them)
// each device's heartbeat falls in every window once. The driver's own count by kind
// (mrd_uplink_sent_bytes_total) splits the bytes sent.
//
//   report_bench [--seconds 60] [--runs 3] [--warmup 150] [--devices 500] [--lines 4]
//                [--interval 1] [--heartbeat 300] [--deadband 1%] [--plant moving|steady]
//                [--driver PATH]
//
// Goals: change publishes at most 10 % of the point bytes of every, at no more CPU per poll; on a
// steady plant, change with records at info puts at most 2 % of the link bytes of every (with
// every record) on the link.

#include "api/http_exchange.h"
#include "bench/support/driver_process.h"
#include "bench/support/figures.h"
#include "bench/support/meter_fleet.h"
#include "bench/support/process_sample.h"
#include "support/link_proxy.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr int kTags = 30;

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The sums of two counter families over their labels in one read of the driver's /metrics; both -1
// when unreachable. And the bytes the driver counted as sent, by kind.
struct Counts {
  double polls = -1, heldBack = -1;
  std::map<std::string, double> sentByKind;
};

Counts ReadCounts(int port) {
  api::HttpRequest r{"GET", "http://127.0.0.1:" + std::to_string(port) + "/metrics", {}, std::nullopt, 5000ms};
  auto reply = api::Exchange(r, r.url);
  if (!reply || reply->status != 200) return {};
  Counts counts{0, 0};
  std::istringstream in(reply->body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("mrd_uplink_sent_bytes_total{kind=\"", 0) == 0) {
      const std::size_t from = line.find('"') + 1;
      counts.sentByKind[line.substr(from, line.find('"', from) - from)] = std::stod(line.substr(line.rfind(' ') + 1));
      continue;
    }
    double* sum = line.rfind("mrd_device_polls_total{", 0) == 0                ? &counts.polls
                  : line.rfind("mrd_device_points_suppressed_total{", 0) == 0 ? &counts.heldBack
                                                                               : nullptr;
    if (sum) *sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return counts;
}

// The driver's state at one moment, each figure with the time it was taken: reading /metrics takes
// a while on a loaded machine, and a window's rates must each cover the span their own figures do.
struct Snapshot {
  double countsAt = 0, messagesAt = 0, cpuAt = 0, linkAt = 0;  // seconds on the steady clock
  Counts counts;
  std::size_t messages = 0;
  double cpu = 0;
  double up = 0, down = 0;  // bytes across the proxy each way
};

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Snapshot Take(int diagnostics, pid_t driver, testsupport::MqttSubscriber& points, const testsupport::LinkProxy& link) {
  Snapshot s;
  s.linkAt = Seconds();
  s.up = static_cast<double>(link.BytesUp());
  s.down = static_cast<double>(link.BytesDown());
  const double asked = Seconds();
  s.counts = ReadCounts(diagnostics);
  s.countsAt = (asked + Seconds()) / 2;
  s.messagesAt = Seconds();  // the subscriber's file is read first, then parsed
  s.messages = points.messages().size();
  s.cpuAt = Seconds();
  s.cpu = benchutil::ProcessCpuSeconds(driver);
  return s;
}

std::string SimConfig(int lastId, int seed, bool steady) {
  std::string entries;
  for (int i = 0; i < kTags; ++i) {
    entries += (i ? "," : "") + std::string(R"({"offset":)") + std::to_string(i) +
               (steady ? R"(,"value":1000})" : R"(,"random_walk":{"start":1000,"min":900,"max":1100,"step":2}})");
  }
  return R"({"seed":)" + std::to_string(seed) + R"(,"slaves":[{"ids":{"from":1,"to":)" + std::to_string(lastId) + R"(},"holding":[)" + entries +
         "]}]}";
}

// Bytes of a QoS 0 PUBLISH: fixed header (type, remaining length), topic length and topic, payload.
double PacketBytes(const testsupport::MqttSubscriber::Message& m) {
  const std::size_t remaining = 2 + m.topic.size() + m.payload.size();
  std::size_t lengthBytes = 1;
  for (std::size_t n = remaining; n >= 128; n /= 128) ++lengthBytes;
  return static_cast<double>(1 + lengthBytes + remaining);
}

// A point carries every tag: its payload has one colon per field besides those of "id", "fields",
// "time" and "fieldTypes" (the ids of this bench have none).
bool Full(const std::string& payload) { return std::count(payload.begin(), payload.end(), ':') - 4 == kTags; }

struct Window {
  double messagesPerSecond = 0, payloadPerSecond = 0, packetPerSecond = 0, pollsPerSecond = 0, cpuUsPerPoll = 0,
         heldBackShare = 0, fullPayload = 0;  // fullPayload: mean payload of the full points seen
  double upPerSecond = 0, downPerSecond = 0;  // the link's bytes each way
  std::map<std::string, double> sentPerSecond;  // by kind, as the driver counted them
};

struct Mode {
  std::string name;
  std::vector<Window> windows;
  std::string loadBefore, loadAfter;
};

struct Options {
  int seconds = 60, runs = 3, warmup = 150, devices = 500, lines = 4, interval = 1, heartbeat = 300;
  std::string deadband = "1%";
  std::string plant = "moving";
  std::string driver = MRD_DRIVER;
};

// One driver process in `report` mode, its platform records from `platformLevel`, over its own
// simulated lines, proxy and broker.
class Run {
 public:
  Run(const Options& o, std::string name, std::string report, std::string platformLevel)
      : name_(std::move(name)), report_(std::move(report)), platformLevel_(std::move(platformLevel)), o_(o) {}

  // Starts the simulators, the broker, the platform stub and the driver; false (said on stderr)
  // when a part did not come up or not every device published within 60 s.
  bool Start() {
    const int perLine = o_.devices / o_.lines;
    std::vector<std::string> lines;
    for (int l = 0; l < o_.lines; ++l) {
      // The same seeds in both modes: each mode's meters walk the same values.
      sims_.push_back(std::make_unique<testsupport::RtuSim>(SimConfig(perLine, 7 + 1000 * l, o_.plant == "steady")));
      if (!sims_.back()->ok()) return fail("rtu-sim did not start");
      lines.push_back(sims_.back()->path());
    }
    broker_ = std::make_unique<testsupport::Mosquitto>();
    link_ = std::make_unique<testsupport::LinkProxy>(broker_->port());
    points_ = std::make_unique<testsupport::MqttSubscriber>(*broker_, "data/#");
    driver_ = std::make_unique<benchutil::DriverProcess>(
        o_.driver, MRD_PLATFORM_STUB, benchutil::MeterFleetConfig(lines, perLine, o_.interval, kTags),
        "driver:\n  id: bench\n  name: modbus\n  report: " + report_ + "\n  deadband: \"" + o_.deadband +
            "\"\n  heartbeat: " + std::to_string(o_.heartbeat) + "\nlog:\n  level: info\n  platformLevel: " +
            platformLevel_ + "\nmqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(link_->port()) + "\n",
        true);
    if (!driver_->ok()) return fail(driver_->error());
    const auto devices = static_cast<std::size_t>(perLine * o_.lines);
    if (!testsupport::wait_until([&] { return points_->messages().size() >= devices; }, 60s)) {
      return fail("no point from every device after 60 s; driver log:\n" + driver_->log());
    }
    return true;
  }

  Snapshot Take() { return ::Take(driver_->diagnosticsPort(), driver_->pid(), *points_, *link_); }

  // The window between two of this run's snapshots.
  Window Measure(const Snapshot& start, const Snapshot& end) {
    const double polls = end.counts.polls - start.counts.polls;
    const double held = end.counts.heldBack - start.counts.heldBack;
    const double pollSpan = end.countsAt - start.countsAt;
    const double messageSpan = end.messagesAt - start.messagesAt;
    const double cpuPerSecond = (end.cpu - start.cpu) / (end.cpuAt - start.cpuAt);
    const auto all = points_->messages();
    Window w;
    double messages = 0, payload = 0, packets = 0, fullCount = 0, fullBytes = 0;
    for (std::size_t i = start.messages; i < end.messages; ++i) {
      const bool full = Full(all[i].payload);
      if (full) {
        ++fullCount;
        fullBytes += static_cast<double>(all[i].payload.size());
      }
      if (report_ == "change" && full) continue;  // heartbeats: added by count below
      ++messages;
      payload += static_cast<double>(all[i].payload.size());
      packets += PacketBytes(all[i]);
    }
    w.messagesPerSecond = messages / messageSpan;
    w.payloadPerSecond = payload / messageSpan;
    w.packetPerSecond = packets / messageSpan;
    w.pollsPerSecond = polls / pollSpan;
    w.cpuUsPerPoll = polls > 0 ? 1e6 * cpuPerSecond / w.pollsPerSecond : 0;
    w.heldBackShare = polls > 0 ? held / polls : 0;
    w.fullPayload = fullCount > 0 ? fullBytes / fullCount : 0;
    const double linkSpan = end.linkAt - start.linkAt;
    w.upPerSecond = (end.up - start.up) / linkSpan;
    w.downPerSecond = (end.down - start.down) / linkSpan;
    for (const auto& [kind, bytes] : end.counts.sentByKind) {
      const auto before = start.counts.sentByKind.find(kind);
      w.sentPerSecond[kind] = (bytes - (before == start.counts.sentByKind.end() ? 0 : before->second)) / pollSpan;
    }
    return w;
  }

 private:
  bool fail(const std::string& why) {
    std::cerr << name_ << ": " << why << "\n";
    return false;
  }

  const std::string name_;
  const std::string report_;
  const std::string platformLevel_;
  const Options& o_;
  std::vector<std::unique_ptr<testsupport::RtuSim>> sims_;
  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<testsupport::LinkProxy> link_;
  std::unique_ptr<testsupport::MqttSubscriber> points_;
  std::unique_ptr<benchutil::DriverProcess> driver_;  // last: stopped first
};

double Median(const Mode& m, double Window::*field) {
  std::vector<double> v;
  for (const auto& w : m.windows) v.push_back(w.*field);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Row(const char* name, const Mode& m, double Window::*field, double scale, const char* unit) {
  std::vector<double> v;
  for (const auto& w : m.windows) v.push_back(w.*field * scale);
  std::sort(v.begin(), v.end());
  std::printf("  %-30s %14.1f %14.1f %14.1f  %s\n", name, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  benchutil::ReadOptions(argc, argv,
                         {{"--seconds", &o.seconds}, {"--runs", &o.runs}, {"--warmup", &o.warmup},
                          {"--devices", &o.devices}, {"--lines", &o.lines}, {"--interval", &o.interval},
                          {"--heartbeat", &o.heartbeat}},
                         {{"--deadband", &o.deadband}, {"--plant", &o.plant}, {"--driver", &o.driver}});
  if (o.runs < 1 || o.seconds < 1 || o.lines < 1 || o.interval < 1 || o.heartbeat < 0 || o.warmup < 0 || o.devices < o.lines ||
      o.devices / o.lines > 247 || (o.plant != "moving" && o.plant != "steady")) {
    std::cerr << "usage: report_bench [--seconds N] [--runs N] [--warmup S] [--devices N] [--lines N] [--interval S] "
                 "[--heartbeat S] [--deadband D] [--plant moving|steady] (at most 247 devices per line)\n";
    return 2;
  }
  o.devices = o.devices / o.lines * o.lines;

  // The modes run side by side, each with its own lines, simulators, proxy and broker, and are
  // measured over the same windows: the machine's load, which moves a poll's cost more than the
  // mode does, weighs on all alike, and each window gives a ratio of its own.
  Run everyRun(o, "every", "every", "debug"), changeRun(o, "change", "change", "debug"),
      quietRun(o, "change, records at info", "change", "info");
  Run* runs[] = {&everyRun, &changeRun, &quietRun};
  for (Run* r : runs) {
    if (!r->Start()) return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
  Mode modes[] = {{"every", {}, LoadAverage(), {}},
                  {"change", {}, LoadAverage(), {}},
                  {"change, records at info", {}, LoadAverage(), {}}};
  std::vector<double> cpuRatios;
  for (int run = 0; run < o.runs; ++run) {
    Snapshot starts[3], ends[3];
    for (int m = 0; m < 3; ++m) starts[m] = runs[m]->Take();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    for (int m = 0; m < 3; ++m) ends[m] = runs[m]->Take();
    for (int m = 0; m < 3; ++m) modes[m].windows.push_back(runs[m]->Measure(starts[m], ends[m]));
    cpuRatios.push_back(modes[1].windows.back().cpuUsPerPoll / modes[0].windows.back().cpuUsPerPoll);
  }
  for (Mode& m : modes) m.loadAfter = LoadAverage();
  std::sort(cpuRatios.begin(), cpuRatios.end());
  const Mode& every = modes[0];
  const Mode& change = modes[1];

  std::printf(
      "report: %d devices x %d tags at %d s on %d lines, %d x %d s per mode after %d s; deadband %s, heartbeat %d s\n",
      o.devices, kTags, o.interval, o.lines, o.runs, o.seconds, o.warmup, o.deadband.c_str(), o.heartbeat);
  if (o.plant == "steady") {
    std::printf("values: a steady plant, every register holds 1000\n");
  } else {
    std::printf("values: random walks around 1000, uniform steps of up to +-2 a second within 900..1100\n");
  }
  for (const Mode& m : modes) {
    const bool isEvery = &m == &every;
    std::printf("%s (load average before: %s, after: %s)\n", m.name.c_str(), m.loadBefore.c_str(), m.loadAfter.c_str());
    std::printf("  %-30s %14s %14s %14s\n", "", "min", "median", "max");
    Row("polls per hour", m, &Window::pollsPerSecond, 3600, "");
    Row(isEvery ? "points per hour" : "points of changes per hour", m, &Window::messagesPerSecond, 3600, "");
    Row(isEvery ? "payload bytes per hour" : "their payload bytes per hour", m, &Window::payloadPerSecond, 3600, "");
    Row(isEvery ? "MQTT packet bytes per hour" : "their MQTT packet bytes per hour", m, &Window::packetPerSecond, 3600, "");
    Row("link bytes up per hour", m, &Window::upPerSecond, 3600, "everything the driver sent, at the proxy");
    Row("link bytes down per hour", m, &Window::downPerSecond, 3600, "everything the broker sent");
    for (const char* kind : {"points", "records", "pings", "acks", "connects", "other"}) {
      std::vector<double> v;
      for (const auto& w : m.windows) {
        const auto it = w.sentPerSecond.find(kind);
        v.push_back(it == w.sentPerSecond.end() ? 0 : it->second * 3600);
      }
      std::sort(v.begin(), v.end());
      std::printf("    %-28s %14.1f %14.1f %14.1f  bytes per hour, as the driver counts them\n", kind, v.front(),
                  v[v.size() / 2], v.back());
    }
    Row("CPU per poll", m, &Window::cpuUsPerPoll, 1, "us (user + system, all threads)");
    if (!isEvery) Row("polls held back", m, &Window::heldBackShare, 100, "%");
  }
  // Heartbeats: one full point per device and heartbeat, of the size every mode's points have.
  const double fullSize = Median(every, &Window::fullPayload);
  const double beatsPerHour = o.heartbeat > 0 ? o.devices * 3600.0 / o.heartbeat : 0;
  const double everyBytes = Median(every, &Window::payloadPerSecond) * 3600;
  const double everyMessages = Median(every, &Window::messagesPerSecond) * 3600;
  const double changeBytes = Median(change, &Window::payloadPerSecond) * 3600 + beatsPerHour * fullSize;
  const double changeMessages = Median(change, &Window::messagesPerSecond) * 3600 + beatsPerHour;
  std::printf("change with heartbeats (%.0f per hour of %.0f bytes): %.0f points, %.1f MB payload per hour\n",
              beatsPerHour, fullSize, changeMessages, changeBytes / 1e6);
  std::printf("every: %.0f points, %.1f MB payload per hour\n", everyMessages, everyBytes / 1e6);
  std::printf("change / every: point bytes %.1f %% (goal <= 10 %%), points %.1f %%\n", 100 * changeBytes / everyBytes,
              100 * changeMessages / everyMessages);
  std::printf("change / every, CPU per poll in the same window: min %.2f median %.2f max %.2f (goal <= 1)\n",
              cpuRatios.front(), cpuRatios[cpuRatios.size() / 2], cpuRatios.back());
  // The link: every byte each way, per device and day, and against every with every record.
  const double everyLink = Median(every, &Window::upPerSecond) + Median(every, &Window::downPerSecond);
  for (const Mode& m : modes) {
    const double up = Median(m, &Window::upPerSecond), down = Median(m, &Window::downPerSecond);
    std::printf("link, %s: %.0f bytes per device and day up, %.0f down; %.2f %% of every's\n", m.name.c_str(),
                up * 86400 / o.devices, down * 86400 / o.devices, 100 * (up + down) / everyLink);
  }
  if (o.plant == "steady") std::printf("goal on a steady plant: change with records at info <= 2 %% of every's\n");
  return 0;
}
