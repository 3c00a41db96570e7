// Fault soak: the driver process polls 20 devices (10 on each of two simulated serial lines, every
// second) and publishes to a local mosquitto through a link proxy, with its configuration from
// platform-stub; its wall clock is libfaketime's (the monotonic clock stays true). After one period
// of warm-up (a minute unless --fault-every says otherwise), every period brings one fault, in turn:
//   1. a slave goes silent for half the period        (line A, slave 1)
//   2. slaves answer garbage, a bad CRC and exceptions for half the period (line A, slaves 2, 3, 4)
//   3. line A vanishes for a third of the period and returns
//   4. the broker is killed and restarted a third of the period later
//   5. the platform drops (platform-stub killed) and returns a third of the period later
//   6. a "reload" control request
//   7. the broker freezes (SIGSTOP) for a third of the period, then goes on (SIGCONT)
//   8. the link to the broker swallows every byte for a third of the period (no FIN, no RST)
//   9. a slave answers slowly (900 ms, its time-out is 1 s) for half the period (line A, slave 5)
//  10. the driver's wall clock steps back an hour for a third of the period, then forward again
//  11. a power cut of the driver: SIGKILL at a random moment of the period's first half, started
//      again at once on the same spool
// Line B's devices see only the broker, platform, reload, clock and power faults: they are the
// healthy devices whose every point must arrive, except those the driver never polled while it was
// down after a cut (bound: the seconds it was down, plus the last second before the cut, per
// device). Points stamped during the clock step are counted at their true second. Every 30 s it
// samples the driver's RSS, open descriptors and threads. It prints RSS growth after the first 5
// minutes of each life of the driver, descriptor and thread ranges, the healthy devices' points
// missing (by fault), their longest gap, and whether the driver survived.
//
//   soak_bench [--minutes N] [--fault-every SECONDS] [--require-no-loss]
//     N >= 2, SECONDS >= 15 (default 60); exit status 1 when the driver died, did not stop cleanly
//     or a healthy device did not publish again after a fault; with --require-no-loss also when
//     healthy points are missing outside the reload periods

#include "bench/support/process_sample.h"
#include "support/link_proxy.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"

#include <boost/json.hpp>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPerLine = 10;
constexpr int kTags = 10;
const char* const kFaults[] = {"silent slave", "garbage/CRC/exception", "line vanishes", "broker restart",
                               "platform drop", "reload", "broker frozen", "link black hole",
                               "slow slave", "clock step", "power cut"};
constexpr int kFaultKinds = static_cast<int>(std::size(kFaults));
constexpr int kReload = 5, kPowerCut = 10;
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr long long kClockStepMs = 3600LL * 1000;

struct Sample : benchutil::ProcessSample {
  double minute = 0;
  double life = 0;  // minutes since this process of the driver started
};

Sample Read(pid_t pid, double minute, double life) {
  Sample s{benchutil::ReadProcess(pid)};
  s.minute = minute;
  s.life = life;
  return s;
}

testsupport::Process::Options Child(const std::string& dir, const std::string& output) {
  testsupport::Process::Options o;
  o.working_dir = dir;
  o.output_file = output;
  return o;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// One simulated line at a fixed path; restarting it gives a new pseudo-terminal behind the path.
class Line {
 public:
  Line(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  const std::string path() const { return dir_ + "/" + name_; }
  // `faults` maps a slave id to its fault object text.
  bool Start(const std::map<int, std::string>& faults = {}) {
    writeConfig(faults);
    std::filesystem::remove(path());
    sim_ = testsupport::Process({MRD_RTU_SIM, "--pty", "--link", path(), "--config", config()},
                                Child("", dir_ + "/" + name_ + ".log"));
    return testsupport::wait_until([&] { return std::filesystem::exists(path()); }, 10s);
  }
  // The same line, its slaves now with `faults` (the simulator reads its file again on SIGHUP).
  void Reconfigure(const std::map<int, std::string>& faults) {
    writeConfig(faults);
    sim_.signal(SIGHUP);
  }
  void Stop() {
    sim_.stop();
    std::filesystem::remove(path());
  }

 private:
  std::string config() const { return dir_ + "/" + name_ + ".json"; }
  void writeConfig(const std::map<int, std::string>& faults) {
    std::string values;
    for (int i = 0; i < kTags; ++i) values += (i ? "," : "") + std::to_string(100 + i);
    std::string slaves;
    for (int id = 1; id <= kPerLine; ++id) {
      slaves += (id > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) + R"(,"holding":[{"offset":0,"values":[)" +
                values + "]}]";
      if (auto f = faults.find(id); f != faults.end()) slaves += R"(,"fault":)" + f->second;
      slaves += "}";
    }
    WriteFile(config(), R"({"slaves":[)" + slaves + "]}");
  }

  std::string dir_, name_;
  testsupport::Process sim_;
};

std::string DriverConfig(const std::vector<std::string>& lines) {
  std::string tags;
  for (int i = 0; i < kTags; ++i) {
    tags += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"(","offset":)" + std::to_string(i) +
            R"(,"area":3,"dataType":"UInt16BE"})";
  }
  std::string doc = "[";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const std::string letter(1, static_cast<char>('A' + l));
    doc += (l ? "," : "") + std::string(R"({"id":"m)") + letter + R"(","device":{"settings":{"devPath":")" + lines[l] +
           R"(","interval":1,"timeout":1},"tags":[)" + tags + R"(]},"devices":[)";
    for (int d = 1; d <= kPerLine; ++d) {
      doc += (d > 1 ? "," : "") + std::string(R"({"id":")") + letter + std::to_string(d) +
             R"(","device":{"settings":{"address":)" + std::to_string(d) + "}}}";
    }
    doc += "]}";
  }
  return doc + "]";
}

// POSTs one control line to platform-stub; the HTTP answer (empty on failure).
std::string Control(int port, const std::string& line) {
  std::string reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/control";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, line.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return reply;
}

class Stub {
 public:
  Stub(std::string dir, std::string config) : dir_(std::move(dir)), config_(std::move(config)), port_(testsupport::free_port()) {}
  int port() const { return port_; }
  bool Start() {
    const std::string log = dir_ + "/stub-" + std::to_string(++starts_) + ".log";
    process_ = testsupport::Process({MRD_PLATFORM_STUB, "--port", std::to_string(port_), "--config", config_},
                                    Child("", log));
    return testsupport::wait_until([&] { return testsupport::read_file(log).find("listening") != std::string::npos; }, 10s);
  }
  void Stop() { process_.stop(); }

 private:
  std::string dir_, config_;
  int port_;
  int starts_ = 0;
  testsupport::Process process_;
};

// Sleeps until `t`, sampling the driver whenever a sample falls due.
void SleepUntil(Clock::time_point t, const std::function<void()>& sampleIfDue) {
  while (Clock::now() < t) {
    sampleIfDue();
    std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), 1s));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60, every = 60;
  bool requireNoLoss = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--require-no-loss") requireNoLoss = true;
    else if (arg == "--minutes" && i + 1 < argc) minutes = std::atoi(argv[++i]);
    else if (arg == "--fault-every" && i + 1 < argc) every = std::atoi(argv[++i]);
    else minutes = 0;  // unknown: usage
  }
  if (minutes < 2 || every < 15) {
    std::cerr << "usage: soak_bench [--minutes N] [--fault-every SECONDS] [--require-no-loss] (N >= 2, SECONDS >= 15)\n";
    return 2;
  }
  const long long runSeconds = 60LL * minutes;
  const std::chrono::seconds period(every);

  if (!std::filesystem::exists(kFakeTime)) {
    std::cerr << "libfaketime is not installed (scripts/setup)\n";
    return 1;
  }
  testsupport::TempDir work;
  testsupport::Mosquitto broker;
  testsupport::LinkProxy link(broker.port());
  const std::string clockFile = work.file("clock-offset");
  WriteFile(clockFile, "+0\n");
  std::vector<std::unique_ptr<testsupport::MqttSubscriber>> subscribers;
  subscribers.push_back(std::make_unique<testsupport::MqttSubscriber>(broker, "data/#"));
  Line lineA(work.path(), "lineA"), lineB(work.path(), "lineB");
  if (!lineA.Start() || !lineB.Start()) {
    std::cerr << "rtu-sim did not start\n";
    return 1;
  }
  WriteFile(work.file("config.json"), DriverConfig({lineA.path(), lineB.path()}));
  Stub stub(work.path(), work.file("config.json"));
  if (!stub.Start()) {
    std::cerr << "platform-stub did not start\n";
    return 1;
  }
  std::filesystem::create_directories(work.file("etc"));
  WriteFile(work.file("etc/config.yaml"), "host: 127.0.0.1\nport: " + std::to_string(stub.port()) +
                                              "\ncredentials:\n  ak: ak\n  sk: sk\ndriver:\n  id: soak\n  name: modbus\n"
                                              "log:\n  level: info\nmqtt:\n  host: 127.0.0.1\n  port: " +
                                              std::to_string(link.port()) + "\n  qos: 1\n");
  int lives = 0;
  Clock::time_point bornAt{};
  // Each life of the driver appends to its own log; the spool (./data/spool) is the same.
  auto launch = [&] {
    testsupport::Process::Options o = Child(work.path(), work.file("driver-" + std::to_string(++lives) + ".log"));
    o.env = {{"LD_PRELOAD", kFakeTime},
             {"FAKETIME_TIMESTAMP_FILE", clockFile},
             {"FAKETIME_NO_CACHE", "1"},
             {"DONT_FAKE_MONOTONIC", "1"}};
    bornAt = Clock::now();
    return testsupport::Process({MRD_DRIVER}, o);
  };
  testsupport::Process driver = launch();
  std::mt19937 random(std::random_device{}());
  std::vector<long long> cutsMs;  // wall time of each power cut, ms since the start

  const auto t0 = Clock::now();
  const auto wallT0 = std::chrono::system_clock::now();
  std::vector<Sample> samples;
  auto nextSample = t0 + period;  // after the warm-up
  auto sampleIfDue = [&] {
    if (Clock::now() < nextSample || !driver.running()) return;
    samples.push_back(Read(driver.pid(), std::chrono::duration<double>(Clock::now() - t0).count() / 60.0,
                           std::chrono::duration<double>(Clock::now() - bornAt).count() / 60.0));
    nextSample += 30s;
  };
  auto mark = [&](int m, std::chrono::seconds s = 0s) { return t0 + m * period + s; };
  const auto half = period / 2, third = period / 3;

  for (int m = 1; (m + 1) * every <= runSeconds && driver.running(); ++m) {
    SleepUntil(mark(m), sampleIfDue);
    const int fault = (m - 1) % kFaultKinds;
    std::printf("%4d s: %s\n", m * every, kFaults[fault]);
    std::fflush(stdout);
    switch (fault) {
      case 0:
        lineA.Reconfigure({{1, R"({"mode":"no_answer"})"}});
        SleepUntil(mark(m, half), sampleIfDue);
        lineA.Reconfigure({});
        break;
      case 1:
        lineA.Reconfigure({{2, R"({"mode":"garbage","length":7})"}, {3, R"({"mode":"bad_crc"})"},
                           {4, R"({"mode":"exception","code":4})"}});
        SleepUntil(mark(m, half), sampleIfDue);
        lineA.Reconfigure({});
        break;
      case 2:
        lineA.Stop();
        SleepUntil(mark(m, third), sampleIfDue);
        lineA.Start();
        break;
      case 3:
        broker.stop();
        SleepUntil(mark(m, third), sampleIfDue);
        if (!broker.start()) std::printf("  the broker did not restart\n");
        subscribers.push_back(std::make_unique<testsupport::MqttSubscriber>(broker, "data/#"));
        break;
      case 4:
        stub.Stop();
        SleepUntil(mark(m, third), sampleIfDue);
        if (!stub.Start()) std::printf("  platform-stub did not restart\n");
        break;
      case 5:
        std::printf("  reload: %s\n", Control(stub.port(), "reload").c_str());
        break;
      case 6:
        broker.signal(SIGSTOP);
        SleepUntil(mark(m, third), sampleIfDue);
        broker.signal(SIGCONT);
        break;
      case 7:
        link.SetBlackHole(true);
        SleepUntil(mark(m, third), sampleIfDue);
        link.SetBlackHole(false);
        break;
      case 8:
        lineA.Reconfigure({{5, R"({"mode":"none","delay_ms":900})"}});
        SleepUntil(mark(m, half), sampleIfDue);
        lineA.Reconfigure({});
        break;
      case 9:
        WriteFile(clockFile, "-3600\n");
        SleepUntil(mark(m, third), sampleIfDue);
        WriteFile(clockFile, "+0\n");
        break;
      case 10: {
        const auto at = mark(m, std::chrono::seconds(std::uniform_int_distribution<int>(1, every / 2)(random)));
        SleepUntil(at, sampleIfDue);
        driver.signal(SIGKILL);
        driver.stop(1000ms);
        cutsMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - wallT0).count());
        driver = launch();
        std::printf("  power cut at %.1f s, started again\n", cutsMs.back() / 1000.0);
        break;
      }
    }
  }
  SleepUntil(t0 + std::chrono::seconds(runSeconds), sampleIfDue);
  // Points stored during the last fault get a moment to arrive.
  std::this_thread::sleep_for(5s);
  const bool survived = driver.running();
  const int status = driver.stop(10000ms);

  // Healthy devices: the points per device and second of their "time" field.
  const auto startMs = std::chrono::duration_cast<std::chrono::milliseconds>(wallT0.time_since_epoch()).count();
  std::map<std::string, std::set<long long>> times;  // device -> distinct "time" values, ms since start
  std::size_t total = 0;
  for (auto& sub : subscribers) {
    for (const auto& msg : sub->messages()) {
      boost::system::error_code ec;
      auto v = boost::json::parse(msg.payload, ec);
      if (ec || !v.is_object()) continue;
      const auto* id = v.as_object().if_contains("id");
      const auto* time = v.as_object().if_contains("time");
      if (id == nullptr || !id->is_string() || time == nullptr || !time->is_int64()) continue;
      ++total;
      long long at = time->as_int64() - startMs;
      // Stamped while the driver's clock stood an hour back: it arrived about an hour after its time.
      if (msg.received * 1000 - static_cast<double>(time->as_int64()) > kClockStepMs / 2.0) at += kClockStepMs;
      times[std::string(id->as_string())].insert(at);
    }
  }
  // Each period from the first fault on counts for the fault it brought: a healthy device owes one
  // point per second of it, less one for the poll that may fall either side of the period's edge.
  // A healthy device that has published nothing in the last third of a period has not recovered.
  std::map<int, long> missingByFault;
  // Per power cut: the seconds until a healthy device published a point polled after it.
  long cutBound = 0;
  double downSeconds = 0;
  for (const long long cut : cutsMs) {
    long long resumed = -1;
    for (int d = 1; d <= kPerLine; ++d) {
      const auto& have = times["B" + std::to_string(d)];
      if (auto it = have.upper_bound(cut); it != have.end() && (resumed < 0 || *it < resumed)) resumed = *it;
    }
    if (resumed < 0) continue;
    downSeconds += (resumed - cut) / 1000.0;
    cutBound += kPerLine * ((resumed - cut + 999) / 1000 + 1);
  }
  long longestGapMs = 0;
  int unrecovered = 0;
  const long long periodMs = 1000LL * every, runMs = 1000LL * runSeconds;
  for (int d = 1; d <= kPerLine; ++d) {
    const auto& have = times["B" + std::to_string(d)];
    for (long long from = periodMs; from + periodMs <= runMs; from += periodMs) {
      const auto count = std::distance(have.lower_bound(from), have.lower_bound(from + periodMs));
      missingByFault[static_cast<int>((from / periodMs - 1) % kFaultKinds)] += std::max<long>(0, every - 1 - count);
      if (have.lower_bound(from + 2 * periodMs / 3) == have.lower_bound(from + periodMs)) ++unrecovered;
    }
    long long last = periodMs;
    for (auto it = have.lower_bound(periodMs); it != have.end() && *it < runMs; ++it) {
      longestGapMs = std::max<long>(longestGapMs, static_cast<long>(*it - last));
      last = *it;
    }
  }
  int publishingAtEnd = 0;
  for (const auto& [id, have] : times) publishingAtEnd += have.lower_bound(runMs - 10000) != have.end();

  std::printf("soak: %d min, 2 lines x %d devices x %d tags at 1 s, one fault every %d s\n", minutes, kPerLine, kTags,
              every);
  std::printf("driver survived     %s (exit status %d)\n", survived ? "yes" : "NO", status);
  if (!samples.empty()) {
    // Each life of the driver from its fifth minute: growth from its first such sample to its last.
    double worst = 0;
    int judged = 0;
    for (auto it = samples.begin(); it != samples.end();) {
      auto end = std::next(it);
      while (end != samples.end() && end->life > std::prev(end)->life) ++end;
      auto base = std::find_if(it, end, [](const Sample& s) { return s.life >= 5.0; });
      if (base != end) {
        const double growth = (std::prev(end)->rssKb - base->rssKb) / 1024.0;
        if (judged++ == 0 || std::abs(growth) > std::abs(worst)) worst = growth;
        std::printf("RSS, life from minute %5.1f: %+.2f MB (%.1f -> %.1f MB over %.1f min)\n", it->minute - it->life,
                    growth, base->rssKb / 1024.0, std::prev(end)->rssKb / 1024.0, std::prev(end)->life - base->life);
      }
      it = end;
    }
    if (judged == 0) std::printf("RSS growth          (no life of the driver lasted 5 minutes)\n");
    else std::printf("RSS growth          %+.2f MB at most, over %d lives of 5 minutes or more\n", worst, judged);
    auto [fdMin, fdMax] = std::minmax_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.fds < b.fds; });
    auto [thMin, thMax] = std::minmax_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.threads < b.threads; });
    std::printf("descriptors         %ld..%ld\n", fdMin->fds, fdMax->fds);
    std::printf("threads             %ld..%ld\n", thMin->threads, thMax->threads);
  }
  std::printf("points received     %zu (all devices)\n", total);
  long lost = 0;
  for (int f = 0; f < kFaultKinds; ++f) {
    std::printf("healthy missing     %-22s %ld\n", kFaults[f], missingByFault[f]);
    if (f != kReload && f != kPowerCut) lost += missingByFault[f];
  }
  std::printf("power cuts          %zu, driver down %.1f s in all; missing %ld, bound %ld (down seconds + the last "
              "second, per healthy device)\n", cutsMs.size(), downSeconds, missingByFault[kPowerCut], cutBound);
  if (missingByFault[kPowerCut] > cutBound) lost += missingByFault[kPowerCut] - cutBound;
  std::printf("points lost         %ld (healthy devices, outside reloads; beyond the bound after power cuts; goal 0)\n",
              lost);
  std::printf("longest healthy gap %.1f s\n", longestGapMs / 1000.0);
  std::printf("healthy periods without recovery %d\n", unrecovered);
  std::printf("devices publishing in the last 10 s %d of %d\n", publishingAtEnd, 2 * kPerLine);
  return survived && status == 0 && unrecovered == 0 && (!requireNoLoss || lost == 0) ? 0 : 1;
}
