// line_health [--seconds S] [--anchor-seconds S] [--timeout T] [--devices N] [--silent K] [--skip-anchor]
//
// One serial line with N slaves (default 10) of which the last K (default 1) are silent, every
// device polled at 1 s with three read groups, the line's response time-out T seconds (default 1).
// The driver runs in this process against rtu-sim; a relay between the driver's pseudo-terminal and
// the simulator's notes when each request goes out, so the line time each request holds (until the
// next request) is measured outside the driver.
//
// Prints, for the whole run and for its last 60 s: healthy points/s as a ratio of a no-fault run of
// the same line (the anchor, run first), the share of line time spent on the silent slaves, and the
// min/median/max of healthy points/s over 10 s windows; then, from the moment the silent slaves are
// offline, the fewest points a healthy device published in any 60 s window (of the 60 it was due)
// and the most the driver's own gauge showed of the line's time spent probing; plus the load
// average.
#include "diagnostics/metrics.h"
#include "driver/app.h"
#include "driver/payload.h"
#include "services/modbus/modbus_driver.h"
#include "support/quiet_stdout.h"
#include "support/rtu_sim.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
int gDevices = 10;  // slaves 1..gDevices
int gSilent = 1;    // the last gSilent of them never answer
bool Silent(int slave) { return slave > gDevices - gSilent; }

// Counts published points per device; logs go nowhere.
class CountingApp final : public driver::App {
 public:
  struct Point {
    int slave;
    Clock::time_point at;
  };
  CountingApp() : logger_(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>())) {}
  api::Client& ApiClient() override { throw std::logic_error("no REST client"); }
  std::shared_ptr<spdlog::logger> GetLogger() override { return logger_; }
  void LogDebug(const std::string&, const json::Any&) override {}
  void LogInfo(const std::string&, const json::Any&) override {}
  void LogWarn(const std::string&, const json::Any&) override {}
  void LogError(const std::string&, const json::Any&) override {}
  [[noreturn]] void Start(driver::Driver&, std::vector<driver::Handler*>) override { std::abort(); }
  utils::Status WritePoints(const driver::Point& point) override {
    driver::PointPayload payload = driver::WritePayload(point);
    if (payload.error) return utils::Err(*payload.error);
    std::lock_guard lock(mu_);
    points_.push_back({std::atoi(point.ID.c_str() + 1), Clock::now()});
    return {};
  }
  std::vector<Point> Points() {
    std::lock_guard lock(mu_);
    return points_;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mu_;
  std::vector<Point> points_;  // guarded by mu_
};

void MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

// A pseudo-terminal for the driver, relayed to the simulator's line. Each request the driver
// sends (bytes after at least 2 ms of silence from the driver) is noted with its slave id.
class Relay {
 public:
  struct Request {
    int slave;
    Clock::time_point at;
  };
  explicit Relay(const std::string& simPath) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("openpt");
    MakeRaw(master_);
    path_ = ::ptsname(master_);
    // Held open so that the driver closing its end never hangs the line up.
    held_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    MakeRaw(held_);
    sim_ = ::open(simPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (sim_ < 0) throw std::runtime_error("open " + simPath);
    MakeRaw(sim_);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(sim_);
    ::close(held_);
    ::close(master_);
  }
  const std::string& path() const { return path_; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    Clock::time_point last_from_master{};
    std::uint8_t buf[512];
    while (!stop_) {
      pollfd p[2] = {{master_, POLLIN, 0}, {sim_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
          const auto now = Clock::now();
          if (now - last_from_master > std::chrono::milliseconds(2)) {
            std::lock_guard lock(mu_);
            requests_.push_back({buf[0], now});
          }
          last_from_master = now;
          (void)!::write(sim_, buf, static_cast<std::size_t>(n));
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = ::read(sim_, buf, sizeof buf);
        if (n > 0) (void)!::write(master_, buf, static_cast<std::size_t>(n));
      }
    }
  }

  int master_ = -1, held_ = -1, sim_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  std::thread thread_;
};

std::string SimConfig(bool deadSilent) {
  std::string holding = R"([{"offset":0,"values":[1]},{"offset":20,"values":[2]},{"offset":40,"values":[3]}])";
  return R"({"slaves":[{"ids":{"from":1,"to":)" + std::to_string(gDevices - gSilent) + R"(},"holding":)" + holding +
         R"(},{"ids":{"from":)" + std::to_string(gDevices - gSilent + 1) + R"(,"to":)" + std::to_string(gDevices) +
         R"(},"holding":)" + holding + (deadSilent ? R"(,"fault":{"mode":"no_answer"})" : "") + "}]}";
}

std::string Document(const std::string& line, int timeout) {
  std::string devices;
  for (int id = 1; id <= gDevices; ++id) {
    if (!devices.empty()) devices += ",";
    devices += R"({"id":"d)" + std::to_string(id) + R"(","device":{"settings":{"address":)" + std::to_string(id) +
               R"(},"tags":[{"id":"a","offset":0,"area":3,"dataType":"UInt16BE"},
                 {"id":"b","offset":20,"area":3,"dataType":"UInt16BE"},
                 {"id":"c","offset":40,"area":3,"dataType":"UInt16BE"}]}})";
  }
  return R"([{"id":"meter","device":{"settings":{"devPath":")" + line + R"(","interval":1,"timeout":)" +
         std::to_string(timeout) + R"(}},"devices":[)" + devices + "]}]";
}

struct Figures {
  double healthyPerSecond = 0;  // healthy points/s
  double deadShare = 0;         // share of the span's line time spent on the silent slave
  std::vector<double> windows;  // healthy points/s per 10 s window
};

Figures Measure(const std::vector<CountingApp::Point>& points, const std::vector<Relay::Request>& requests,
                Clock::time_point from, Clock::time_point to, std::chrono::seconds timeout) {
  Figures f;
  const double span = std::chrono::duration<double>(to - from).count();
  std::size_t healthy = 0;
  for (const auto& p : points) healthy += !Silent(p.slave) && p.at >= from && p.at < to ? 1 : 0;
  f.healthyPerSecond = static_cast<double>(healthy) / span;
  double dead = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!Silent(requests[i].slave)) continue;
    // Held until the next request, at most the time-out (beyond it the line was idle).
    const Clock::time_point end = i + 1 < requests.size() ? requests[i + 1].at : to;
    const Clock::time_point a = std::max(requests[i].at, from);
    const Clock::time_point b = std::min({end, requests[i].at + timeout + std::chrono::milliseconds(50), to});
    if (b > a) dead += std::chrono::duration<double>(b - a).count();
  }
  f.deadShare = dead / span;
  for (Clock::time_point w = from; w + std::chrono::seconds(10) <= to; w += std::chrono::seconds(10)) {
    std::size_t n = 0;
    for (const auto& p : points) n += !Silent(p.slave) && p.at >= w && p.at < w + std::chrono::seconds(10) ? 1 : 0;
    f.windows.push_back(static_cast<double>(n) / 10.0);
  }
  std::sort(f.windows.begin(), f.windows.end());
  return f;
}

struct Run {
  std::vector<CountingApp::Point> points;
  std::vector<Relay::Request> requests;
  Clock::time_point from, to;
  std::optional<Clock::time_point> offline;  // every silent slave offline
  double mostProbing = 0;                    // the line's probe gauge, highest read
};

// The fewest points any healthy device published in a 60 s window starting at or after `from`
// (windows every 500 ms that end by `to`); -1 when no window fits.
int FewestInAMinute(const std::vector<CountingApp::Point>& points, Clock::time_point from, Clock::time_point to) {
  int fewest = -1;
  for (auto w = from; w + std::chrono::seconds(60) <= to; w += std::chrono::milliseconds(500)) {
    for (int slave = 1; slave <= gDevices - gSilent; ++slave) {
      const int n = static_cast<int>(std::count_if(points.begin(), points.end(), [&](const CountingApp::Point& p) {
        return p.slave == slave && p.at >= w && p.at < w + std::chrono::seconds(60);
      }));
      if (fewest < 0 || n < fewest) fewest = n;
    }
  }
  return fewest;
}

Run RunLine(bool deadSilent, int timeout, double seconds) {
  testsupport::RtuSim sim(SimConfig(deadSilent));
  if (!sim.ok()) throw std::runtime_error("rtu-sim did not start");
  Relay relay(sim.path());
  CountingApp app;
  services::ModbusDriver::Options options;
  options.lineDefaults = [] { return services::LineDefaults{}; };
  auto driver = services::NewModbusDriver(std::move(options));
  Run run;
  if (!driver->Start(app, Document(relay.path(), timeout)).ok()) throw std::runtime_error("start failed");
  run.from = Clock::now();
  const auto until = run.from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  diagnostics::Counters& line = diagnostics::Metrics::Global().Line(relay.path());
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // sampling the gauges
    run.mostProbing = std::max(run.mostProbing, line.ProbeFraction());
    if (!run.offline && deadSilent) {
      bool all = true;
      for (int slave = gDevices - gSilent + 1; slave <= gDevices; ++slave) {
        all = all && diagnostics::Metrics::Global().Device("d" + std::to_string(slave)).GetHealth() ==
                         diagnostics::Health::kOffline;
      }
      if (all) run.offline = Clock::now();
    }
  }
  run.to = Clock::now();
  run.points = app.Points();
  run.requests = relay.Requests();
  driver.reset();
  return run;
}


void Print(const char* what, const Figures& f, double anchor) {
  const auto& w = f.windows;
  std::printf("%-10s healthy %6.2f points/s  ratio %5.3f (of the configured %d/s: %5.3f)  dead share %5.1f %%", what,
              f.healthyPerSecond, anchor > 0 ? f.healthyPerSecond / anchor : 0.0, gDevices - gSilent,
              f.healthyPerSecond / (gDevices - gSilent), 100 * f.deadShare);
  if (!w.empty()) std::printf("  10s windows min/median/max %.1f/%.1f/%.1f", w.front(), w[w.size() / 2], w.back());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 120, anchorSeconds = 30;
  int timeout = 1;
  bool skipAnchor = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--anchor-seconds" && i + 1 < argc) anchorSeconds = std::atof(argv[++i]);
    else if (a == "--timeout" && i + 1 < argc) timeout = std::atoi(argv[++i]);
    else if (a == "--devices" && i + 1 < argc) gDevices = std::max(2, std::atoi(argv[++i]));
    else if (a == "--silent" && i + 1 < argc) gSilent = std::max(1, std::atoi(argv[++i]));
    else if (a == "--skip-anchor") skipAnchor = true;
  }
  gSilent = std::min(gSilent, gDevices - 1);
  double load[3] = {0, 0, 0};
  double anchor = 9.0;  // the configured rate, when the anchor run is skipped
  Run faulty;
  {
    testsupport::QuietStdout quiet;
    if (!skipAnchor) {
      Run clean = RunLine(false, timeout, anchorSeconds);
      // The first seconds hold no run yet: measure from the first point on.
      const Clock::time_point first = clean.points.empty() ? clean.from : clean.points.front().at;
      anchor = Measure(clean.points, clean.requests, first, clean.to, std::chrono::seconds(timeout)).healthyPerSecond;
    }
    faulty = RunLine(true, timeout, seconds);
  }
  ::getloadavg(load, 3);
  const std::chrono::seconds to(timeout);
  const Clock::time_point first = faulty.points.empty() ? faulty.from : faulty.points.front().at;
  std::printf("line_health: %d healthy + %d silent slaves at 1 s, 3 groups each, time-out %d s, %.0f s (anchor %.0f s)\n",
              gDevices - gSilent, gSilent, timeout, seconds, skipAnchor ? 0.0 : anchorSeconds);
  std::printf("anchor     healthy %6.2f points/s (no-fault run)\n", anchor);
  Print("whole run", Measure(faulty.points, faulty.requests, first, faulty.to, to), anchor);
  Print("last 60 s", Measure(faulty.points, faulty.requests, faulty.to - std::chrono::seconds(60), faulty.to, to),
        anchor);
  if (faulty.offline) {
    const int fewest = FewestInAMinute(faulty.points, *faulty.offline, faulty.to);
    std::printf("offline    after %.1f s; neighbours keep, fewest in any 60 s window since: ",
                std::chrono::duration<double>(*faulty.offline - faulty.from).count());
    if (fewest >= 0) {
      std::printf("%d of 60 (%.3f)", fewest, fewest / 60.0);
    } else {
      std::printf("no full window (run longer)");
    }
    std::printf("; probe share (driver's gauge) at most %.1f %%\n", 100 * faulty.mostProbing);
  } else {
    std::printf("offline    the silent slaves never went offline\n");
  }
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
