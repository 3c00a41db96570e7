// Reconnect cycles: the driver process through many link faults of every kind, and what it holds
// afterwards. The driver polls one device on a serial line (rtu-sim on a pseudo-terminal), one on a
// TCP line (rtu-sim serving RTU frames over TCP on a fixed port) and K silent devices on a third
// line; it publishes to a local mosquitto through a link proxy and a gate, and takes its
// configuration and control channel from platform-stub through a second link proxy. Three threads
// bring the faults, each kind `--cycles N` times, every cycle waiting until the driver has noticed
// the fault and until the link is back:
//   MQTT (in turn)  refused   the gate refuses new connections, the carried one is reset; open
//                             again once the driver logged a failed reconnect
//                   reset     the carried connection is reset
//                   frozen    the link swallows every byte until the driver declares it lost
//   AMQP (in turn)  killed    the broker is killed (SIGKILL) until the driver shows the link down,
//                             then started again; back when points arrive again
//                   blocked   the broker raises a memory alarm (it stops reading publishers)
//                             until points stop arriving, then clears it; back when they arrive
//   control         dropped   the control channel's connection is reset; back when platform-stub
//                             sees the driver connect again
//   lines (in turn) TCP line  the line's server ends (the device goes offline) and starts again on
//                             the same port (online again)
//                   serial    the simulator ends (its pseudo-terminal goes away), and is made again
// The driver sends its points over AMQP (driver.sendMethod rabbit) and its records over MQTT, so
// both uplinks carry traffic all the time. It damps a flapping MQTT link (after a link that was up
// less than a minute, the pause before each reconnect doubles), up to mqtt.reconnectLongest, set to
// 2 s here as a user on a flapping link would.
// Meanwhile the silent devices are probed all the time (offline probes of 20 ms, the line's whole
// time allowed to them), counted from their failure counters on /metrics.
//
// The driver's own back-off is shortened only through its settings: mqtt.keepAlive (the MQTT link
// carries only records, and may be idle for seconds), mqtt.pingIdle and mqtt.pingTimeout (a frozen
// broker noticed in about 2-4 s), mqtt.reconnectLongest, driver.offlineAfter 1,
// driver.offlineProbeMax 1, driver.offlineProbeTimeout 20 and driver.offlineProbeShare 100.
//
// Prints the driver's open descriptors, threads and RSS before the first fault, after the warm-up
// (the first tenth of the cycles) and at the end, with the goal beside them (descriptors and threads
// back to their warm-up values, RSS within 1 MB of it); the cycles done and failed by kind, the
// probes, the load average and the time taken. Exit status 1 when a cycle failed or the driver died.
//
//   cycles_bench [--cycles N] [--silent K]     (N >= 1, default 20; K default 20)

#include "bench/support/figures.h"
#include "bench/support/process_sample.h"
#include "conn/rabbit/amqp.h"
#include "logger/logger.h"
#include "support/link_proxy.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/rtu_sim.h"
#include "support/tcp_gate.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::wait_until;

constexpr auto kNoticed = 30s;  // longest wait for the driver to notice a fault, or to be back
// A restarted RabbitMQ takes several seconds to boot, and the driver's AMQP reconnect pauses double
// meanwhile (up to a minute).
constexpr auto kAmqpBack = 90s;

using Sample = benchutil::ProcessSample;

// What the process's descriptors point at ("socket", "pipe", "anon_inode:[eventfd]", paths) and
// its threads' names, each sorted: the evidence when a count does not come back.
struct Holdings {
  std::vector<std::string> fds;
  std::vector<std::string> threads;
};

Holdings ReadHoldings(pid_t pid) {
  Holdings h;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (const auto bracket = target.find(":["); bracket != std::string::npos && target.rfind("anon_inode", 0) != 0) {
      target.erase(bracket);  // socket:[123] -> socket
    }
    h.fds.push_back(target);
  }
  for (const auto& e : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::string name = testsupport::read_file(e.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    h.threads.push_back(name);
  }
  std::sort(h.fds.begin(), h.fds.end());
  std::sort(h.threads.begin(), h.threads.end());
  return h;
}

// "+socket -pipe": what `now` holds beyond `then`, and what it no longer holds.
std::string Difference(const std::vector<std::string>& then, const std::vector<std::string>& now) {
  std::vector<std::string> gained, lost;
  std::set_difference(now.begin(), now.end(), then.begin(), then.end(), std::back_inserter(gained));
  std::set_difference(then.begin(), then.end(), now.begin(), now.end(), std::back_inserter(lost));
  std::string out;
  for (const auto& g : gained) out += " +" + g;
  for (const auto& l : lost) out += " -" + l;
  return out.empty() ? " none" : out;
}

// Ten readings over two seconds with every link up: the median descriptors and threads (a request in
// flight, or a line reopened a moment ago, moves one reading), the last RSS, and what the last
// reading held.
Sample Settled(pid_t pid, Holdings* holdings = nullptr) {
  std::vector<long> fds, threads;
  Sample last;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    last = benchutil::ReadProcess(pid);
    fds.push_back(last.fds);
    threads.push_back(last.threads);
  }
  std::sort(fds.begin(), fds.end());
  std::sort(threads.begin(), threads.end());
  last.fds = fds[fds.size() / 2];
  last.threads = threads[threads.size() / 2];
  if (holdings != nullptr) *holdings = ReadHoldings(pid);
  return last;
}

// Counts the occurrences of given texts in a growing log file, reading only what was appended
// since the last call. One user at a time.
class LogWatch {
 public:
  LogWatch(std::string path, std::vector<std::string> needles) : path_(std::move(path)) {
    for (auto& n : needles) counts_.emplace(std::move(n), 0);
  }
  long Count(const std::string& needle) {
    std::ifstream f(path_, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset_));
    const std::string fresh((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    offset_ += fresh.size();
    carry_ += fresh;
    if (const auto end = carry_.rfind('\n'); end != std::string::npos) {
      for (auto& [text, n] : counts_) {
        for (auto at = carry_.find(text); at != std::string::npos && at < end; at = carry_.find(text, at + 1)) ++n;
      }
      carry_.erase(0, end + 1);
    }
    return counts_.at(needle);
  }

 private:
  std::string path_;
  std::size_t offset_ = 0;
  std::string carry_;  // the last line, while incomplete
  std::map<std::string, long> counts_;
};

// GET of the driver's /metrics; empty on failure.
std::string Metrics(int port) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return body;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) != CURLE_OK) body.clear();
  curl_easy_cleanup(curl);
  return body;
}

// The value of the series `series` (name and labels, as printed), or -1.
double Value(const std::string& metrics, const std::string& series) {
  const auto at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atof(metrics.c_str() + at + series.size() + 2);
}

std::string Online(const std::string& device) { return "mrd_device_online{device=\"" + device + "\"}"; }

// The value of the platform link `link`'s mrd_link_up, whatever its node label; -1 when not shown.
double LinkUp(const std::string& metrics, const std::string& link) {
  const std::string series = "\nmrd_link_up{link=\"" + link + "\"";
  const auto at = metrics.find(series);
  if (at == std::string::npos) return -1;
  const auto value = metrics.find("} ", at);
  return value == std::string::npos ? -1 : std::atof(metrics.c_str() + value + 2);
}

// A fault kind's tally.
struct Kind {
  const char* name;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::atomic<double> seconds{0};  // time its cycles took, together
  void Note(bool ok, Clock::time_point began) {
    (ok ? done : failed).fetch_add(1);
    seconds.store(seconds.load() + benchutil::Seconds(Clock::now() - began));
  }
};

std::string SimSlaves(int from, int to, bool silent) {
  return R"({"ids":{"from":)" + std::to_string(from) + R"(,"to":)" + std::to_string(to) +
         R"(},"holding":[{"offset":0,"values":[7,8]}])" + (silent ? R"(,"fault":{"mode":"no_answer"})" : "") + "}";
}

std::string Model(const std::string& id, const std::string& path, const std::string& devices) {
  return R"({"id":")" + id + R"(","device":{"settings":{"devPath":")" + path +
         R"(","interval":1,"timeout":1},"tags":[{"id":"v","offset":0,"area":3,"dataType":"UInt16BE"}]},"devices":[)" +
         devices + "]}";
}

std::string Device(const std::string& id, int address) {
  return R"({"id":")" + id + R"(","device":{"settings":{"address":)" + std::to_string(address) + "}}}";
}

// rtu-sim serving RTU frames over TCP on a fixed port, so that it can end and come back where the
// driver looks for it.
class TcpLine {
 public:
  TcpLine(const testsupport::TempDir& dir, const std::string& config) : dir_(dir), port_(testsupport::free_port()) {
    testsupport::write_file(dir_.file("tcp-line.json"), config);
  }
  std::string path() const { return "rtu+tcp://127.0.0.1:" + std::to_string(port_); }
  bool Start() {
    const std::string log = dir_.file("tcp-line-" + std::to_string(++starts_) + ".log");
    sim_ = testsupport::Process({MRD_RTU_SIM, "--tcp", std::to_string(port_), "--framing", "rtu", "--config",
                                 dir_.file("tcp-line.json")},
                                testsupport::child_options("", log));
    return wait_until([&] { return testsupport::read_file(log).find("TCP 127.0.0.1:") != std::string::npos; }, 10s);
  }
  void Stop() { sim_.stop(); }

 private:
  const testsupport::TempDir& dir_;
  int port_;
  int starts_ = 0;
  testsupport::Process sim_;
};

}  // namespace

int main(int argc, char** argv) {
  int cycles = 20, silent = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) cycles = std::atoi(argv[++i]);
    else if (arg == "--silent" && i + 1 < argc) silent = std::atoi(argv[++i]);
    else cycles = 0;  // unknown: usage
  }
  if (cycles < 1 || silent < 1 || silent > 200) {
    std::cerr << "usage: cycles_bench [--cycles N] [--silent K]  (N >= 1 cycles of each fault kind, 1 <= K <= 200)\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int warmUp = std::max(1, cycles / 10);
  const auto t0 = Clock::now();

  testsupport::TempDir work;
  testsupport::Mosquitto broker;
  testsupport::TcpGate gate(broker.port());
  testsupport::LinkProxy mqttLink(gate.port());
  testsupport::RabbitMq rabbit;
  if (!rabbit.ready() || !rabbit.add_user("ak", "sk")) {
    std::cerr << "rabbitmq-server did not start: " << rabbit.log() << "\n";
    return 1;
  }
  // Counts the points that reach the broker's "data" exchange; reconnects quickly after a kill. Its
  // failed attempts while the broker boots are no figure of this bench: its log stays quiet.
  logger::Process().set_level(spdlog::level::off);
  std::atomic<long> arrived{0};
  rabbit::Timing quick;
  quick.reconnectMax = 1s;
  auto consumer = rabbit::NewAmqp(rabbit.host(), rabbit.port(), "guest", "guest", "/", quick);
  if (!consumer || !(*consumer)->Message("data", "data.#", "", [&](const std::string&, const std::string&) { ++arrived; })) {
    std::cerr << "no consumer on rabbitmq-server\n";
    return 1;
  }

  const std::string healthy = R"({"slaves":[)" + SimSlaves(1, 1, false) + "]}";
  testsupport::RtuSim serial(healthy);
  testsupport::RtuSim probed(R"({"slaves":[)" + SimSlaves(1, silent, true) + "]}");
  TcpLine tcp(work, healthy);
  if (!serial.ok() || !probed.ok() || !tcp.Start()) {
    std::cerr << "rtu-sim did not start\n";
    return 1;
  }
  std::string silentDevices;
  for (int id = 1; id <= silent; ++id) silentDevices += (id > 1 ? "," : "") + Device("p" + std::to_string(id), id);
  testsupport::write_file(work.file("config.json"), "[" + Model("ms", serial.path(), Device("s1", 1)) + "," +
                                                        Model("mt", tcp.path(), Device("t1", 1)) + "," +
                                                        Model("mp", probed.path(), silentDevices) + "]");
  const int stubPort = testsupport::free_port();
  testsupport::Process stub({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config", work.file("config.json")},
                            testsupport::child_options("", work.file("stub.log")));
  if (!wait_until([&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; },
                  10s)) {
    std::cerr << "platform-stub did not start\n";
    return 1;
  }
  testsupport::LinkProxy controlLink(stubPort);
  const int diagPort = testsupport::free_port();
  std::filesystem::create_directories(work.file("etc"));
  testsupport::write_file(
      work.file("etc/config.yaml"),
      "pprof: true\nhost: 127.0.0.1\nport: " + std::to_string(controlLink.port()) +
          "\ncredentials:\n  ak: ak\n  sk: sk\n"
          "driver:\n  id: cycles\n  name: modbus\n  sendMethod: rabbit\n  offlineAfter: 1\n  offlineProbeMax: 1\n"
          "  offlineProbeTimeout: 20\n  offlineProbeShare: 100\n"
          "log:\n  level: info\nmqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(mqttLink.port()) +
          "\n  keepAlive: 2\n  pingIdle: 500\n  pingTimeout: 1000\n  reconnectLongest: 2000\nrabbit:\n  host: 127.0.0.1\n  port: " +
          std::to_string(rabbit.port()) + "\ndiagnostics:\n  port: " + std::to_string(diagPort) + "\n");
  testsupport::Process driver({MRD_DRIVER}, testsupport::child_options(work.path(), work.file("driver.log")));

  LogWatch driverLog(work.file("driver.log"), {"消息队列重连失败", "消息队列连接错误"});
  LogWatch stubLog(work.file("stub.log"), {"driver connected"});
  // A device's online gauge; waits 50 ms first, so that a wait polling it asks /metrics 20 times a
  // second rather than keeping the driver busy answering.
  auto online = [&](const std::string& device) {
    std::this_thread::sleep_for(50ms);
    return Value(Metrics(diagPort), Online(device));
  };
  const bool up = wait_until(
      [&] {
        return online("s1") == 1 && online("t1") == 1 && stubLog.Count("driver connected") >= 1 &&
               mqttLink.BytesDown() > 0 && arrived.load() > 0;
      },
      60s);
  if (!up || !driver.running()) {
    std::cerr << "the driver did not come up: s1 online " << online("s1") << ", t1 online " << online("t1")
              << ", control channels " << stubLog.Count("driver connected") << ", MQTT bytes from the broker "
              << mqttLink.BytesDown() << ", points over AMQP " << arrived.load() << "; its log: " << work.file("driver.log") << "\n";
    std::cerr << testsupport::read_file(work.file("driver.log")).substr(0, 3000);
    return 1;
  }
  const Sample before = Settled(driver.pid());

  Kind refused{"MQTT broker refused"}, reset{"MQTT connection reset"}, frozen{"MQTT broker frozen"},
      amqpKilled{"AMQP broker killed"}, amqpBlocked{"AMQP broker blocked"}, control{"control channel dropped"},
      tcpGone{"TCP line's server gone"}, serialGone{"serial line removed"};
  std::barrier sync(5);  // four fault threads and the sampler, at the end of the warm-up
  std::mutex printMu;
  auto complain = [&](const Kind& k, int cycle, const char* what) {
    std::lock_guard lock(printMu);
    std::printf("  %s, cycle %d: %s\n", k.name, cycle + 1, what);
    std::fflush(stdout);
  };

  // A thread running `cycle(c)` for every cycle until one fails (its link is gone: further cycles
  // would measure nothing), meeting the sampler at the end of the warm-up or leaving the meeting.
  auto faultThread = [&](std::function<bool(int)> cycle) {
    return std::thread([&, cycle] {
      bool met = false;
      for (int c = 0; c < cycles; ++c) {
        if (c == warmUp) {
          sync.arrive_and_wait();
          met = true;
        }
        if (!cycle(c)) break;
      }
      if (!met && cycles > warmUp) sync.arrive_and_drop();
    });
  };

  // Until the driver's MQTT connection is carried again: a new connection, and bytes from the broker
  // (its CONNACK) after `down` were delivered.
  auto mqttBack = [&](std::uint64_t connections, std::uint64_t down) {
    return wait_until([&] { return mqttLink.Connections() > connections && mqttLink.BytesDown() > down; }, kNoticed);
  };
  std::thread mqttFaults = faultThread([&](int c) {
    {
      const auto began = Clock::now();
      const long failedBefore = driverLog.Count("消息队列重连失败");
      gate.Close();
      mqttLink.CutAll();
      bool ok = wait_until([&] { return driverLog.Count("消息队列重连失败") > failedBefore; }, kNoticed);
      if (!ok) complain(refused, c, "no failed reconnect logged");
      gate.Open();
      const auto n = mqttLink.Connections();
      const auto d = mqttLink.BytesDown();
      ok = mqttBack(n, d) && ok;
      if (!ok) complain(refused, c, "not back");
      refused.Note(ok, began);
      if (!ok) return false;
    }
    {
      const auto began = Clock::now();
      const long lostBefore = driverLog.Count("消息队列连接错误");
      const auto n = mqttLink.Connections();
      const auto d = mqttLink.BytesDown();
      mqttLink.CutAll();
      bool ok = wait_until([&] { return driverLog.Count("消息队列连接错误") > lostBefore; }, kNoticed);
      if (!ok) complain(reset, c, "loss not logged");
      ok = mqttBack(n, d) && ok;
      if (!ok) complain(reset, c, "not back");
      reset.Note(ok, began);
      if (!ok) return false;
    }
    const auto began = Clock::now();
    const long lostBefore = driverLog.Count("消息队列连接错误");
    mqttLink.SetBlackHole(true);
    bool ok = wait_until([&] { return driverLog.Count("消息队列连接错误") > lostBefore; }, kNoticed);
    if (!ok) complain(frozen, c, "loss not noticed");
    mqttLink.SetBlackHole(false);
    const auto n = mqttLink.Connections();
    const auto d = mqttLink.BytesDown();
    mqttLink.CutAll();  // a reconnect begun inside the black hole would wait for its own time-out
    ok = mqttBack(n, d) && ok;
    if (!ok) complain(frozen, c, "not back");
    frozen.Note(ok, began);
    return ok;
  });
  // Until points arrive at the broker again and the driver shows its AMQP link up.
  auto amqpBack = [&] {
    const long base = arrived.load();
    return wait_until([&] { return arrived.load() > base && LinkUp(Metrics(diagPort), "amqp") == 1; }, kAmqpBack);
  };
  std::thread amqpFaults = faultThread([&](int c) {
    {
      const auto began = Clock::now();
      rabbit.signal(SIGKILL);
      bool ok = wait_until([&] { return LinkUp(Metrics(diagPort), "amqp") == 0; }, kNoticed);
      if (!ok) complain(amqpKilled, c, "loss not shown");
      ok = rabbit.start() && ok;
      ok = amqpBack() && ok;
      if (!ok) complain(amqpKilled, c, "not back");
      amqpKilled.Note(ok, began);
      if (!ok) return false;
    }
    const auto began = Clock::now();
    bool ok = rabbit.ctl({"set_vm_memory_high_watermark", "0"}) == 0;
    // Blocked once no point has arrived for two seconds.
    ok = ok && wait_until(
                   [&] {
                     const long seen = arrived.load();
                     std::this_thread::sleep_for(2s);
                     return arrived.load() == seen;
                   },
                   kNoticed);
    if (!ok) complain(amqpBlocked, c, "points kept arriving");
    ok = rabbit.ctl({"set_vm_memory_high_watermark", "0.4"}) == 0 && ok;
    ok = amqpBack() && ok;
    if (!ok) complain(amqpBlocked, c, "not back");
    amqpBlocked.Note(ok, began);
    return ok;
  });
  std::thread controlFaults = faultThread([&](int c) {
    const auto began = Clock::now();
    const long connected = stubLog.Count("driver connected");
    controlLink.CutAll();
    const bool ok = wait_until([&] { return stubLog.Count("driver connected") > connected; }, kNoticed);
    if (!ok) complain(control, c, "the driver did not connect again");
    control.Note(ok, began);
    return ok;
  });
  // One line fault: `stop` ends the line's far side until the device is offline, `start` brings it
  // back until the device is online again.
  auto lineCycle = [&](Kind& kind, int c, const std::string& device, const std::function<void()>& stop,
                       const std::function<bool()>& start) {
    const auto began = Clock::now();
    stop();
    bool ok = wait_until([&] { return online(device) == 0; }, kNoticed);
    if (!ok) complain(kind, c, "the device did not go offline");
    ok = start() && ok;
    ok = wait_until([&] { return online(device) == 1; }, kNoticed) && ok;
    if (!ok) complain(kind, c, "not back");
    kind.Note(ok, began);
    return ok;
  };
  std::thread lineFaults = faultThread([&](int c) {
    return lineCycle(tcpGone, c, "t1", [&] { tcp.Stop(); }, [&] { return tcp.Start(); }) &&
           lineCycle(serialGone, c, "s1", [&] { serial.Stop(); }, [&] { return serial.Restart(); });
  });

  auto probes = [&] {
    const std::string m = Metrics(diagPort);
    double sum = 0;
    for (int id = 1; id <= silent; ++id) {
      sum += std::max(0.0, Value(m, "mrd_device_failed_requests_total{device=\"p" + std::to_string(id) + "\"}"));
    }
    return sum;
  };
  Sample warm;
  Holdings warmHeld, endHeld;
  double probesAtWarm = 0;
  Clock::time_point warmAt{};
  if (cycles > warmUp) {
    sync.arrive_and_wait();  // every fault thread is between two cycles, every link up
    warm = Settled(driver.pid(), &warmHeld);
    probesAtWarm = probes();
    warmAt = Clock::now();
    std::printf("warm-up done after %.0f s\n", benchutil::Seconds(warmAt - t0));
    std::fflush(stdout);
  }
  mqttFaults.join();
  amqpFaults.join();
  controlFaults.join();
  lineFaults.join();
  const bool alive = driver.running();
  const Sample end = alive ? Settled(driver.pid(), &endHeld) : Sample{};
  const double probesAtEnd = probes();
  const auto t1 = Clock::now();

  std::printf("cycles: %d of each fault kind (warm-up %d), %d silent devices probed meanwhile\n", cycles, warmUp,
              silent);
  std::printf("%-26s %6s %6s %10s\n", "fault", "done", "failed", "s/cycle");
  int failed = 0;
  int total = 0;
  for (const Kind* k : {&refused, &reset, &frozen, &amqpKilled, &amqpBlocked, &control, &tcpGone, &serialGone}) {
    const int n = k->done + k->failed;
    std::printf("%-26s %6d %6d %10.2f\n", k->name, k->done.load(), k->failed.load(), n ? k->seconds / n : 0.0);
    failed += k->failed;
    total += n;
  }
  std::printf("faults in all              %d\n", total);
  if (cycles > warmUp) {
    std::printf("offline probes after warm-up %.0f (%.1f/s; %.0f in all)\n", probesAtEnd - probesAtWarm,
                (probesAtEnd - probesAtWarm) / benchutil::Seconds(t1 - warmAt), probesAtEnd);
  }
  std::printf("%-26s %8s %8s %8s   goal\n", "driver", "before", "warm-up", "end");
  std::printf("%-26s %8ld %8ld %8ld   end = warm-up\n", "open descriptors", before.fds, warm.fds, end.fds);
  std::printf("%-26s %8ld %8ld %8ld   end = warm-up\n", "threads", before.threads, warm.threads, end.threads);
  std::printf("%-26s %8.2f %8.2f %8.2f   end within 1 MB of warm-up (%+.2f MB)\n", "RSS MB", before.rssKb / 1024.0,
              warm.rssKb / 1024.0, end.rssKb / 1024.0, (end.rssKb - warm.rssKb) / 1024.0);
  const bool held = cycles <= warmUp || (end.fds == warm.fds && end.threads == warm.threads &&
                                          std::abs(end.rssKb - warm.rssKb) <= 1024);
  std::printf("goal                       %s\n", cycles <= warmUp ? "(no warm-up: run more cycles)" : held ? "met" : "NOT met");
  if (cycles > warmUp && alive) {
    std::printf("descriptors, end against warm-up:%s\n", Difference(warmHeld.fds, endHeld.fds).c_str());
    std::printf("threads, end against warm-up:%s\n", Difference(warmHeld.threads, endHeld.threads).c_str());
  }
  std::printf("driver survived            %s\n", alive ? "yes" : "NO");
  std::printf("load average %s, %.0f s\n", benchutil::LoadAverage().c_str(), benchutil::Seconds(t1 - t0));
  driver.stop(10000ms);
  curl_global_cleanup();
  return alive && failed == 0 ? 0 : 1;
}
