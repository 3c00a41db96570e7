// A metered link under a moving plant: the driver process polls DEVICES meters of TAGS holding
// registers every second over LINES simulated serial lines (rtu-sim on pseudo-terminals), with
// `driver.report: change` (deadband 1 %) and platform records at `log.platformLevel` (info), and
// publishes to a local mosquitto through a proxy that caps the link at RATE bytes a second each
// way (8,000: 64 kbit/s) and delays each way by DELAY ms.
//
// The plant: the first FAST registers of each meter move beyond the deadband every second (ramps
// from 1000 to 3000 by 40, a busy feeder's power), so every meter publishes every second; the
// rest of the first half are random walks around 1000 (steps of up to +-2 a second within
// 900..1100: a value leaves the 1 % band about once a minute), each line on its own seed. The other half hold a level that the whole plant changes together every BURST
// seconds (a plant event: every meter's levels move at once, to 1000 + 20 k at the k-th event);
// an event reloads the simulators, so the walks start again from 1000 too.
//
// Measured over RUNS windows of SECONDS seconds each, after every meter has published and WARMUP
// seconds more:
// - each point's lag: its arrival at a subscriber on the broker (mosquitto_sub's clock) minus the
//   point's own time (its poll's), over the points of each window; the points of the events apart;
// - what waits in the driver, sampled every 250 ms: points handed to the uplink (/status.json
//   pointsPublished) minus points arrived (so points on the wire count too), and the spool's depth
//   (/status.json spool.queued); per event its peak and how long until it is back to at most 2;
// - the link's bytes each way per second against the cap, the driver's CPU, the load average.
// Then the plant stops moving (one last event); once everything handed over has arrived, or DRAIN
// seconds have passed: points polled, held back, handed over, arrived (each device's times once),
// lost, and every event's level at every meter.
//
//   metered_bench [--seconds 120] [--runs 3] [--burst 30] [--warmup 20] [--devices 50] [--tags 20]
//                 [--fast 1] [--lines 2] [--rate 8000] [--delay 100] [--level info] [--heartbeat 300]
//                 [--drain 120] [--driver PATH]
//
// Goals: no point lost; what waits in the driver goes back to the points on the wire between
// events; the link's bytes within its cap.

#include "api/http_exchange.h"
#include "bench/support/driver_process.h"
#include "bench/support/figures.h"
#include "bench/support/meter_fleet.h"
#include "bench/support/process_sample.h"
#include "support/link_proxy.h"
#include "support/mosquitto.h"
#include "support/moving_plant.h"
#include "support/mqtt_subscriber.h"
#include "support/rtu_sim.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 120, runs = 3, burst = 30, warmup = 20, devices = 50, tags = 20, fast = 1, lines = 2, rate = 8000,
      delay = 100, heartbeat = 300, drain = 120;
  std::string level = "info";
  std::string driver = MRD_DRIVER;
};

double UnixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int Level(int event) { return testsupport::PlantLevel(event); }

// The number after `"key":` in a JSON text; nullopt when absent.
std::optional<double> NumberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const char* from = text.c_str() + at + key.size() + 3;
  const double v = std::strtod(from, &end);
  if (end == from) return std::nullopt;
  return v;
}

std::optional<std::string> Get(int port, const std::string& path) {
  api::HttpRequest r{"GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, std::nullopt, 5000ms};
  auto reply = api::Exchange(r, r.url);
  if (!reply || reply->status != 200) return std::nullopt;
  return reply->body;
}

// The sum of a counter family over its labels in the driver's /metrics.
double SumOf(const std::string& metrics, const std::string& family) {
  double sum = 0;
  for (std::size_t at = metrics.find("\n" + family + "{"); at != std::string::npos;
       at = metrics.find("\n" + family + "{", at + 1)) {
    const std::size_t end = metrics.find('\n', at + 1);
    sum += std::strtod(metrics.c_str() + metrics.rfind(' ', end) + 1, nullptr);
  }
  return sum;
}

// An arrived point: its device, time, the levels it carries and its lag.
struct Arrival {
  std::string device;
  std::int64_t time = 0;  // ms
  double lag = 0;         // s
  double received = 0;    // Unix s
  int event = 0;          // the event whose level it brought first (0: none, or the start's)
};

struct Sample {
  double at = 0;  // s since the measurement began
  double waiting = 0, spool = 0;
};

struct Window {
  double start = 0, end = 0;  // Unix s, by the points' times
  double up = 0, down = 0;    // link bytes per second each way
  double cpu = 0;             // % of one core
  std::string load;
  std::vector<double> lags;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void Spread(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("  %-36s %10.2f %10.2f %10.2f  %s\n", name, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  benchutil::ReadOptions(argc, argv,
                         {{"--seconds", &o.seconds}, {"--runs", &o.runs}, {"--burst", &o.burst}, {"--warmup", &o.warmup},
                          {"--devices", &o.devices}, {"--tags", &o.tags}, {"--fast", &o.fast}, {"--lines", &o.lines},
                          {"--rate", &o.rate}, {"--delay", &o.delay}, {"--heartbeat", &o.heartbeat},
                          {"--drain", &o.drain}},
                         {{"--level", &o.level}, {"--driver", &o.driver}});
  if (o.runs < 1 || o.seconds < 1 || o.burst < 2 || o.lines < 1 || o.devices < o.lines || o.devices / o.lines > 247 ||
      o.tags < 2 || o.tags > 125 || o.fast < 0 || o.fast > o.tags / 2 || o.rate < 0 || o.delay < 0 || o.warmup < 0 || o.drain < 1) {
    std::cerr << "usage: metered_bench [--seconds N] [--runs N] [--burst S] [--warmup S] [--devices N] [--tags N] "
                 "[--fast N] [--lines N] [--rate BYTES/S] [--delay MS] [--level L] [--heartbeat S] [--drain S] (at most 247 "
                 "devices per line)\n";
    return 2;
  }
  const int perLine = o.devices / o.lines;
  o.devices = perLine * o.lines;
  const int walks = o.tags / 2;  // ramps and walks; the rest are levels

  std::vector<std::unique_ptr<testsupport::RtuSim>> sims;
  std::vector<std::string> lines;
  const auto reconfigure = [&](int event, bool frozen) {
    for (int l = 0; l < o.lines; ++l) {
      sims[l]->Reconfigure(testsupport::MovingPlant(perLine, 7 + 1000 * l + event, o.tags, o.fast, walks, event, frozen));
    }
  };
  for (int l = 0; l < o.lines; ++l) {
    sims.push_back(std::make_unique<testsupport::RtuSim>(testsupport::MovingPlant(perLine, 7 + 1000 * l, o.tags, o.fast, walks, 0, false)));
    if (!sims.back()->ok()) {
      std::cerr << "rtu-sim did not start\n";
      return 1;
    }
    lines.push_back(sims.back()->path());
  }
  testsupport::Mosquitto broker;
  testsupport::MqttSubscriber points(broker, "data/#");
  testsupport::LinkProxy link(broker.port(), {std::chrono::milliseconds(o.delay), static_cast<std::size_t>(o.rate)});
  benchutil::DriverProcess driver(
      o.driver, MRD_PLATFORM_STUB, benchutil::MeterFleetConfig(lines, perLine, 1, o.tags),
      "driver:\n  id: bench\n  name: modbus\n  report: change\n  deadband: \"1%\"\n  heartbeat: " +
          std::to_string(o.heartbeat) + "\nlog:\n  level: info\n  platformLevel: " + o.level +
          "\nmqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(link.port()) + "\n",
      true);
  if (!driver.ok() || !points.ready()) {
    std::cerr << (driver.ok() ? "the subscriber did not subscribe" : driver.error()) << "\n";
    return 1;
  }

  // Everything that arrives, read as it comes.
  std::vector<Arrival> arrivals;
  std::set<std::pair<std::string, std::int64_t>> seen;  // (device, time) of the points arrived
  std::size_t duplicates = 0, outOfOrder = 0, unreadable = 0;
  std::map<std::string, std::int64_t> newest;                         // device -> newest time arrived
  std::map<std::string, std::set<std::pair<int, int>>> levelsSeen;  // device -> (tag, level)
  const auto take = [&] {
    for (const auto& m : points.next()) {
      boost::system::error_code ec;
      const auto v = boost::json::parse(m.payload, ec);
      const auto* p = ec ? nullptr : v.if_object();
      const auto* id = p ? p->if_contains("id") : nullptr;
      const auto* time = p ? p->if_contains("time") : nullptr;
      const auto* fields = p ? p->if_contains("fields") : nullptr;
      if (!id || !id->is_string() || !time || !time->is_int64() || !fields || !fields->is_object()) {
        ++unreadable;
        continue;
      }
      Arrival a{std::string(id->as_string()), time->as_int64(), 0, m.received, 0};
      a.lag = m.received - static_cast<double>(a.time) / 1000;
      if (!seen.emplace(a.device, a.time).second) {
        ++duplicates;
        continue;
      }
      auto& last = newest[a.device];
      if (a.time < last) ++outOfOrder;
      last = std::max(last, a.time);
      for (const auto& [tag, value] : fields->as_object()) {
        const int index = std::atoi(std::string(tag).c_str() + 1);
        if (index < walks || !value.is_number()) continue;
        const int level = static_cast<int>(value.to_number<double>());
        // A heartbeat carries the level again: only its first arrival is the event's.
        if (levelsSeen[a.device].emplace(index, level).second) a.event = std::max(a.event, (level - Level(0)) / 20);
      }
      arrivals.push_back(std::move(a));
    }
  };
  // Points handed to the uplink and the spool's depth, -1 when the page did not answer.
  const auto status = [&]() -> std::pair<double, double> {
    const auto page = Get(driver.diagnosticsPort(), "/status.json");
    if (!page) return {-1, -1};
    return {NumberAfter(*page, "pointsPublished").value_or(-1), NumberAfter(*page, "queued").value_or(0)};
  };

  if (!testsupport::wait_until(
          [&] {
            take();
            return newest.size() >= static_cast<std::size_t>(o.devices);
          },
          60s)) {
    std::cerr << "no point from every meter after 60 s; driver log:\n" << driver.log();
    return 1;
  }
  const auto warmEnd = Clock::now() + std::chrono::seconds(o.warmup);
  while (Clock::now() < warmEnd) {
    take();
    std::this_thread::sleep_for(250ms);
  }

  // The measured span: events every BURST seconds from half a period in, windows back to back.
  const Clock::time_point begin = Clock::now();
  const double beginUnix = UnixSeconds();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
  std::vector<Window> windows(o.runs);
  std::vector<Sample> samples;
  std::vector<double> eventTimes;  // s since begin
  int event = 0;
  double up = static_cast<double>(link.BytesUp()), down = static_cast<double>(link.BytesDown());
  double cpu = benchutil::ProcessCpuSeconds(driver.pid()), last = 0;
  for (int w = 0; w < o.runs; ++w) {
    Window& win = windows[w];
    win.start = beginUnix + w * o.seconds;
    win.end = win.start + o.seconds;
    win.load = benchutil::LoadAverage();
    const double windowEnd = static_cast<double>((w + 1) * o.seconds);
    while (since() < windowEnd) {
      if (since() >= o.burst * (event + 0.5)) {
        reconfigure(++event, false);
        eventTimes.push_back(since());
      }
      const auto [handed, spool] = status();
      take();
      if (handed >= 0) samples.push_back({since(), handed - static_cast<double>(seen.size()), spool});
      std::this_thread::sleep_for(250ms);
    }
    const double now = since(), span = now - last;
    const double u = static_cast<double>(link.BytesUp()), d = static_cast<double>(link.BytesDown());
    const double c = benchutil::ProcessCpuSeconds(driver.pid());
    win.up = (u - up) / span;
    win.down = (d - down) / span;
    win.cpu = 100 * (c - cpu) / span;
    win.load += " -> " + benchutil::LoadAverage();
    up = u, down = d, cpu = c, last = now;
  }

  // The plant stops moving; then until everything handed over has arrived (and stays so for 2 s).
  reconfigure(++event, true);
  eventTimes.push_back(since());
  const double stillAt = since();
  double handed = -1;
  int settled = 0;
  while (since() < stillAt + o.drain && settled < 8) {
    handed = status().first;
    take();
    settled = handed >= 0 && handed == static_cast<double>(seen.size()) && since() > stillAt + 5 ? settled + 1 : 0;
    std::this_thread::sleep_for(250ms);
  }
  const double drained = since() - stillAt;
  const auto metrics = Get(driver.diagnosticsPort(), "/metrics").value_or("");
  const double polls = SumOf(metrics, "mrd_device_polls_total");
  const double heldBack = SumOf(metrics, "mrd_device_points_suppressed_total");
  driver.stop();

  // Each window's points by their own time; the events' points apart.
  std::vector<double> eventLags;
  // Per event: its points (first poll, last arrival), the peak of what waits, and what waits over
  // the last 5 s before the next event, against the same before the event.
  struct Burst {
    int points = 0;
    double firstPoll = 1e300, lastArrival = 0;
    double peak = 0, spool = 0;
    std::vector<double> before, settled;
  };
  std::vector<Burst> bursts(eventTimes.size());
  for (const Arrival& a : arrivals) {
    const double t = static_cast<double>(a.time) / 1000;
    for (Window& w : windows) {
      if (t >= w.start && t < w.end) w.lags.push_back(a.lag);
    }
    if (a.event < 1 || a.event > static_cast<int>(bursts.size())) continue;
    eventLags.push_back(a.lag);
    Burst& b = bursts[a.event - 1];
    ++b.points;
    b.firstPoll = std::min(b.firstPoll, t);
    b.lastArrival = std::max(b.lastArrival, a.received);
  }
  for (std::size_t e = 0; e < eventTimes.size(); ++e) {
    Burst& b = bursts[e];
    const double next = e + 1 < eventTimes.size() ? eventTimes[e + 1] : eventTimes[e] + o.burst;
    for (const Sample& s : samples) {
      if (s.at >= eventTimes[e] - 5 && s.at < eventTimes[e]) b.before.push_back(s.waiting);
      if (s.at < eventTimes[e] || s.at >= next) continue;
      b.peak = std::max(b.peak, s.waiting);
      b.spool = std::max(b.spool, s.spool);
      if (s.at >= next - 5) b.settled.push_back(s.waiting);
    }
  }
  bursts.pop_back();  // the plant stopping: no samples after it

  std::printf("metered: %d meters x %d registers at 1 s on %d lines, report change (deadband 1 %%), records at %s, "
              "heartbeat %d s\n",
              o.devices, o.tags, o.lines, o.level.c_str(), o.heartbeat);
  std::printf("link: %d bytes/s each way (%.0f kbit/s), %d ms each way; an event every %d s (%d registers of each "
              "meter at once); per meter %d registers moving every second, %d random walks\n",
              o.rate, o.rate * 8 / 1000.0, o.delay, o.burst, o.tags - walks, o.fast, walks - o.fast);
  std::printf("%d windows of %d s after a %d s warm-up\n\n", o.runs, o.seconds, o.warmup);
  std::printf("  %-36s %10s %10s %10s\n", "per window", "min", "median", "max");
  std::vector<double> count, lagMin, lagMedian, lagP95, lagMax, upRate, downRate, cpuShare;
  for (const Window& w : windows) {
    count.push_back(static_cast<double>(w.lags.size()) / o.seconds);
    lagMin.push_back(Quantile(w.lags, 0));
    lagMedian.push_back(Quantile(w.lags, 0.5));
    lagP95.push_back(Quantile(w.lags, 0.95));
    lagMax.push_back(Quantile(w.lags, 1));
    upRate.push_back(w.up);
    downRate.push_back(w.down);
    cpuShare.push_back(w.cpu);
  }
  Spread("points per second", count, "");
  Spread("lag, min", lagMin, "s (arrival minus the point's time)");
  Spread("lag, median", lagMedian, "s");
  Spread("lag, 95th percentile", lagP95, "s");
  Spread("lag, max", lagMax, "s");
  Spread("link bytes/s up", upRate, ("driver to broker; cap " + std::to_string(o.rate)).c_str());
  Spread("link bytes/s down", downRate, "broker to driver");
  Spread("driver CPU", cpuShare, "% of one core");
  for (std::size_t w = 0; w < windows.size(); ++w) {
    std::printf("  window %zu load average: %s\n", w + 1, windows[w].load.c_str());
  }
  std::printf("\nevents' points (%zu): lag median %.2f s, 95th percentile %.2f s, max %.2f s\n", eventLags.size(),
              Quantile(eventLags, 0.5), Quantile(eventLags, 0.95), Quantile(eventLags, 1));
  std::vector<double> peaks, drains, spools, afterwards;
  int undrained = 0;
  std::printf("each event: its points, from the first one's poll until the last one arrived; what waits in the driver "
              "(points handed over, not yet arrived: on the wire too): median over the 5 s before the event, its "
              "peak, median over the 5 s before the next; the spool's depth\n");
  for (std::size_t e = 0; e < bursts.size(); ++e) {
    const Burst& b = bursts[e];
    const double took = b.lastArrival - b.firstPoll;
    const double before = Quantile(b.before, 0.5), after = Quantile(b.settled, 0.5);
    std::printf("  event %2zu at %6.1f s: %3d points in %5.2f s; waiting %4.0f -> peak %4.0f -> %4.0f; spool at most %.0f\n",
                e + 1, eventTimes[e], b.points, took, before, b.peak, after, b.spool);
    peaks.push_back(b.peak);
    spools.push_back(b.spool);
    drains.push_back(took);
    afterwards.push_back(after);
    const double next = e + 1 < eventTimes.size() ? eventTimes[e + 1] : eventTimes[e] + o.burst;
    if (b.points == 0 || b.firstPoll - beginUnix + took >= next) ++undrained;
  }
  if (!peaks.empty()) {
    std::printf("  %-36s %10s %10s %10s\n", "per event", "min", "median", "max");
    Spread("its points all arrived within", drains, "s of the first one's poll");
    Spread("peak waiting", peaks, "points");
    Spread("waiting before the next event", afterwards, "points (median of its last 5 s)");
    Spread("spool depth", spools, "points");
    std::printf("  events whose points were not all there before the next event: %d of %zu\n", undrained,
                bursts.size());
  }

  const std::size_t expectedLevels = static_cast<std::size_t>(o.devices) * (o.tags - walks) * (event + 1);
  std::size_t levels = 0;
  for (const auto& [device, got] : levelsSeen) {
    for (const auto& [tag, level] : got) levels += level >= Level(0) && level <= Level(event) && (level - 1000) % 20 == 0;
  }
  const double lost = handed - static_cast<double>(seen.size());
  std::printf("\nafter the plant stopped: all arrived after %.1f s%s\n", drained,
              settled < 8 ? " (NOT settled within --drain)" : "");
  std::printf("points polled %.0f, held back (nothing moved) %.0f, handed to the uplink %.0f, arrived %zu (once each "
              "by device and time), again %zu, out of order %zu, unreadable %zu\n",
              polls, heldBack, handed, seen.size(), duplicates, outOfOrder, unreadable);
  std::printf("points lost: %.0f (goal 0); event levels arrived: %zu of %zu (every meter, register and event)\n", lost,
              levels, expectedLevels);
  std::printf("broker connections made through the link: %llu\n", static_cast<unsigned long long>(link.Connections()));
  return lost == 0 && levels == expectedLevels ? 0 : 1;
}
