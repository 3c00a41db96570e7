// Scale run: the driver process polls DEVICES devices of 30 registers each, every INTERVAL s, spread
// over LINES simulated serial lines (rtu-sim on pseudo-terminals), publishing to a local mosquitto;
// configuration comes from platform-stub. After a warm-up it measures RUNS windows of SECONDS
// seconds each: points published per second, the driver's CPU time as % of one core, read/write
// system calls and context switches (all threads) per poll (and, where perf works, every system
// call per poll in one more window), and at the end its peak RSS and
// threads; min / median / max over the windows, with the load average before and after.
//
//   scale_bench [--seconds 60] [--devices 500] [--lines 4] [--interval 1] [--runs 3] [--driver PATH]
//
// The CPU goal is 6 % of one core at 500 points a second, scaled to the rate of the run.

#include "bench/support/meter_fleet.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTags = 30;

struct ProcStats {
  double cpuSeconds = 0;  // user + system
  double systemSeconds = 0;  // in the kernel: system calls, wake-ups
  long peakRssKb = 0;
  long threads = 0;
  double syscalls = 0;         // read- and write-type system calls (/proc/PID/io syscr + syscw)
  double contextSwitches = 0;  // voluntary + involuntary, summed over the live threads
  double preemptions = 0;      // the involuntary ones: the machine's load, not the driver's waits
};

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Value of "Key:" in a /proc status-like file, 0 when absent.
double Field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return 0;
}

ProcStats Read(pid_t pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (f.size() > 12) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    s.systemSeconds = std::stod(f[12]) / tick;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) s.peakRssKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  s.syscalls = Field(proc + "/io", "syscr:") + Field(proc + "/io", "syscw:");
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    const std::string status = task.path().string() + "/status";
    const double preempted = Field(status, "nonvoluntary_ctxt_switches:");
    s.contextSwitches += Field(status, "voluntary_ctxt_switches:") + preempted;
    s.preemptions += preempted;
  }
  return s;
}

// Options of a child process: working directory (empty: ours) and the file taking its output.
testsupport::Process::Options Child(const std::string& dir, const std::string& output) {
  testsupport::Process::Options o;
  o.working_dir = dir;
  o.output_file = output;
  return o;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

std::string SimConfig(int firstId, int lastId) {
  std::string values;
  for (int i = 0; i < kTags; ++i) values += (i ? "," : "") + std::to_string(100 + i);
  return R"({"slaves":[{"ids":{"from":)" + std::to_string(firstId) + R"(,"to":)" + std::to_string(lastId) +
         R"(},"holding":[{"offset":0,"values":[)" + values + "]}]}]}";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, devices = 500, lineCount = 4, runs = 3, interval = 1;
  std::string driverPath = MRD_DRIVER;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (arg == "--seconds") seconds = v;
    else if (arg == "--devices") devices = v;
    else if (arg == "--lines") lineCount = v;
    else if (arg == "--runs") runs = v;
    else if (arg == "--interval") interval = v;
    else if (arg == "--driver") driverPath = argv[i + 1];
  }
  if (runs < 1) runs = 1;
  if (seconds < 1 || lineCount < 1 || interval < 1 || devices < lineCount || devices / lineCount > 247) {
    std::cerr << "usage: scale_bench [--seconds N] [--devices N] [--lines N] [--interval S] [--runs N] (at most 247 "
                 "devices per line)\n";
    return 2;
  }
  const int perLine = devices / lineCount;
  devices = perLine * lineCount;

  testsupport::Mosquitto broker;
  testsupport::MqttSubscriber points(broker, "data/#");
  std::vector<std::unique_ptr<testsupport::RtuSim>> sims;
  std::vector<std::string> lines;
  for (int l = 0; l < lineCount; ++l) {
    sims.push_back(std::make_unique<testsupport::RtuSim>(SimConfig(1, perLine)));
    if (!sims.back()->ok()) {
      std::cerr << "rtu-sim did not start\n";
      return 1;
    }
    lines.push_back(sims.back()->path());
  }

  testsupport::TempDir work;
  WriteFile(work.file("config.json"), benchutil::MeterFleetConfig(lines, perLine, interval, kTags));
  const int stubPort = testsupport::free_port();
  testsupport::Process stub({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config", work.file("config.json")},
                            Child("", work.file("stub.log")));
  using namespace std::chrono_literals;
  if (!testsupport::wait_until([&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; }, 10s)) {
    std::cerr << "platform-stub did not start\n";
    return 1;
  }
  std::filesystem::create_directories(work.file("etc"));
  WriteFile(work.file("etc/config.yaml"), "host: 127.0.0.1\nport: " + std::to_string(stubPort) +
                                              "\ncredentials:\n  ak: ak\n  sk: sk\ndriver:\n  id: bench\n  name: modbus\n"
                                              "log:\n  level: info\nmqtt:\n  host: 127.0.0.1\n  port: " +
                                              std::to_string(broker.port()) + "\n");
  testsupport::Process driver({driverPath}, Child(work.path(), work.file("driver.log")));

  // Warm-up: until every device has published at least once.
  const auto warm = std::chrono::steady_clock::now();
  if (!testsupport::wait_until([&] { return points.messages().size() >= static_cast<std::size_t>(devices); }, 60s)) {
    std::cerr << "no steady flow of points after 60 s; driver log:\n" << testsupport::read_file(work.file("driver.log"));
    return 1;
  }
  const double warmSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - warm).count();

  const std::string loadBefore = LoadAverage();
  struct Window {
    double pointsPerSecond, cpuPercent, systemPercent, syscallsPerPoll, switchesPerPoll, preemptionsPerPoll;
  };
  std::vector<Window> windows;
  ProcStats last{};
  for (int run = 0; run < runs; ++run) {
    const std::size_t before = points.messages().size();
    const ProcStats start = Read(driver.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    last = Read(driver.pid());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double polls = static_cast<double>(points.messages().size() - before);
    const double perPoll = polls > 0 ? 1 / polls : 0;
    windows.push_back({polls / elapsed, 100.0 * (last.cpuSeconds - start.cpuSeconds) / elapsed,
                       100.0 * (last.systemSeconds - start.systemSeconds) / elapsed,
                       (last.syscalls - start.syscalls) * perPoll, (last.contextSwitches - start.contextSwitches) * perPoll,
                       (last.preemptions - start.preemptions) * perPoll});
  }
  // Every system call of the driver, of any kind, counted by the kernel's tracepoint (perf stat)
  // in one more window, apart from the CPU windows: counting costs a little per call.
  double allSyscallsPerPoll = -1;
  {
    const std::string out = work.file("perf-stat.csv");
    const int window = std::min(seconds, 10);
    const std::size_t before = points.messages().size();
    const std::string command = "perf stat -x, -o " + out + " -e raw_syscalls:sys_enter -p " +
                                std::to_string(driver.pid()) + " -- sleep " + std::to_string(window) +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      const double polls = static_cast<double>(points.messages().size() - before);
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
        const std::string count = line.substr(0, line.find(','));
        if (polls > 0 && !count.empty() && std::isdigit(static_cast<unsigned char>(count[0]))) {
          allSyscallsPerPoll = std::stod(count) / polls;
        }
      }
    }
  }
  driver.stop();

  auto row = [&](const char* name, double Window::*field, const char* goal) {
    std::vector<double> v;
    for (const auto& w : windows) v.push_back(w.*field);
    std::sort(v.begin(), v.end());
    std::printf("%-26s %8.2f %8.2f %8.2f  %s\n", name, v.front(), v[v.size() / 2], v.back(), goal);
  };
  std::printf("scale: %d devices x %d tags at %d s on %d lines, %d x %d s measured (warm-up %.1f s)\n", devices, kTags,
              interval, lineCount, runs, seconds, warmSeconds);
  std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
  std::printf("%-26s %8s %8s %8s\n", "", "min", "median", "max");
  const double rate = static_cast<double>(devices) / interval;
  char rateGoal[32], cpuGoal[64];
  std::snprintf(rateGoal, sizeof rateGoal, "goal %.0f", rate);
  if (rate == 500) {
    std::snprintf(cpuGoal, sizeof cpuGoal, "goal <= 6");
  } else {
    std::snprintf(cpuGoal, sizeof cpuGoal, "goal <= %.1f (6 at 500 points/s)", 6 * rate / 500);
  }
  row("points/s", &Window::pointsPerSecond, rateGoal);
  row("driver CPU % of one core", &Window::cpuPercent, cpuGoal);
  row("  of which in the kernel", &Window::systemPercent, "");
  row("read/write calls/poll", &Window::syscallsPerPoll, "vfs reads and writes (/proc/PID/io): not socket sendmsg");
  row("context switches/poll", &Window::switchesPerPoll, "all threads");
  row("  of which preempted", &Window::preemptionsPerPoll, "involuntary: other processes wanted the CPU");
  if (allSyscallsPerPoll >= 0) {
    std::printf("system calls/poll, all kinds %8.2f  (perf stat, one more %d s window)\n", allSyscallsPerPoll,
                std::min(seconds, 10));
  } else {
    std::printf("system calls/poll, all kinds: perf stat not usable here\n");
  }
  std::printf("driver peak RSS %.1f MB (goal <= 30 MB), threads %ld\n", static_cast<double>(last.peakRssKb) / 1024.0,
              last.threads);
  return 0;
}
