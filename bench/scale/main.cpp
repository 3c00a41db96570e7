// Scale run: the driver process polls DEVICES devices of 30 registers each, every INTERVAL s, spread
// over LINES simulated serial lines (rtu-sim on pseudo-terminals), publishing to a local mosquitto;
// configuration comes from platform-stub. Two drivers run side by side, each with its own lines,
// simulators and broker: one with every platform record (log.platformLevel debug, the default) as
// the anchor, one with the records at info. After a warm-up both are measured over the same RUNS
// windows of SECONDS seconds each: points published per second, the driver's CPU time as % of one
// core, read/write system calls and context switches (all threads) per poll (and, where perf
// works, every system call per poll in one more window each), and at the end its peak RSS and
// threads; min / median / max over the windows, with the load average before and after, and the
// ratio of info's CPU to debug's within each window.
//
//   scale_bench [--seconds 60] [--devices 500] [--lines 4] [--interval 1] [--runs 3] [--driver PATH]
//
// The CPU goal is 6 % of one core at 500 points a second, scaled to the rate of the run.

#include "bench/support/driver_process.h"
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

std::string SimConfig(int firstId, int lastId) {
  std::string values;
  for (int i = 0; i < kTags; ++i) values += (i ? "," : "") + std::to_string(100 + i);
  return R"({"slaves":[{"ids":{"from":)" + std::to_string(firstId) + R"(,"to":)" + std::to_string(lastId) +
         R"(},"holding":[{"offset":0,"values":[)" + values + "]}]}]}";
}

struct Window {
  double pointsPerSecond, cpuPercent, systemPercent, syscallsPerPoll, switchesPerPoll, preemptionsPerPoll;
};

// One driver with its own lines, simulators and broker, its platform records at `level`.
struct Fleet {
  std::string level;
  std::vector<std::unique_ptr<testsupport::RtuSim>> sims;
  std::unique_ptr<testsupport::Mosquitto> broker;
  std::unique_ptr<testsupport::MqttSubscriber> points;
  std::unique_ptr<benchutil::DriverProcess> driver;  // last: stopped first
  double warmSeconds = 0;
  std::vector<Window> windows;
  ProcStats last{};
  double allSyscallsPerPoll = -1;

  // Starts it and waits until every device has published once; false (said on stderr) otherwise.
  bool Start(const std::string& driverPath, int lineCount, int perLine, int interval) {
    using namespace std::chrono_literals;
    broker = std::make_unique<testsupport::Mosquitto>();
    points = std::make_unique<testsupport::MqttSubscriber>(*broker, "data/#");
    std::vector<std::string> lines;
    for (int l = 0; l < lineCount; ++l) {
      sims.push_back(std::make_unique<testsupport::RtuSim>(SimConfig(1, perLine)));
      if (!sims.back()->ok()) {
        std::cerr << "rtu-sim did not start\n";
        return false;
      }
      lines.push_back(sims.back()->path());
    }
    driver = std::make_unique<benchutil::DriverProcess>(
        driverPath, MRD_PLATFORM_STUB, benchutil::MeterFleetConfig(lines, perLine, interval, kTags),
        "driver:\n  id: bench\n  name: modbus\nlog:\n  level: info\n  platformLevel: " + level +
            "\nmqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(broker->port()) + "\n");
    if (!driver->ok()) {
      std::cerr << driver->error() << "\n";
      return false;
    }
    const auto warm = std::chrono::steady_clock::now();
    const auto devices = static_cast<std::size_t>(lineCount * perLine);
    if (!testsupport::wait_until([&] { return points->messages().size() >= devices; }, 60s)) {
      std::cerr << "no steady flow of points after 60 s; driver log:\n" << driver->log();
      return false;
    }
    warmSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - warm).count();
    return true;
  }

  // Every system call of the driver, of any kind, counted by the kernel's tracepoint (perf stat)
  // in one more window, apart from the CPU windows: counting costs a little per call.
  void CountSyscalls(const std::string& out, int window) {
    const std::size_t before = points->messages().size();
    const std::string command = "perf stat -x, -o " + out + " -e raw_syscalls:sys_enter -p " +
                                std::to_string(driver->pid()) + " -- sleep " + std::to_string(window) +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    const double polls = static_cast<double>(points->messages().size() - before);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
      const std::string count = line.substr(0, line.find(','));
      if (polls > 0 && !count.empty() && std::isdigit(static_cast<unsigned char>(count[0]))) {
        allSyscallsPerPoll = std::stod(count) / polls;
      }
    }
  }
};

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

  // The anchor (every record) and records at info, measured over the same windows: the machine's
  // load weighs on both alike, and each window gives a ratio of its own.
  Fleet fleets[2];
  fleets[0].level = "debug";
  fleets[1].level = "info";
  for (Fleet& f : fleets) {
    if (!f.Start(driverPath, lineCount, perLine, interval)) return 1;
  }

  const std::string loadBefore = LoadAverage();
  std::vector<double> cpuRatios;
  for (int run = 0; run < runs; ++run) {
    std::size_t before[2];
    ProcStats start[2];
    std::chrono::steady_clock::time_point t0[2];
    for (int f = 0; f < 2; ++f) {
      before[f] = fleets[f].points->messages().size();
      start[f] = Read(fleets[f].driver->pid());
      t0[f] = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int f = 0; f < 2; ++f) {
      Fleet& fleet = fleets[f];
      fleet.last = Read(fleet.driver->pid());
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0[f]).count();
      const double polls = static_cast<double>(fleet.points->messages().size() - before[f]);
      const double perPoll = polls > 0 ? 1 / polls : 0;
      const ProcStats& last = fleet.last;
      fleet.windows.push_back({polls / elapsed, 100.0 * (last.cpuSeconds - start[f].cpuSeconds) / elapsed,
                               100.0 * (last.systemSeconds - start[f].systemSeconds) / elapsed,
                               (last.syscalls - start[f].syscalls) * perPoll,
                               (last.contextSwitches - start[f].contextSwitches) * perPoll,
                               (last.preemptions - start[f].preemptions) * perPoll});
    }
    cpuRatios.push_back(fleets[1].windows.back().cpuPercent / fleets[0].windows.back().cpuPercent);
  }
  const std::string loadAfter = LoadAverage();
  testsupport::TempDir work;
  for (Fleet& f : fleets) f.CountSyscalls(work.file("perf-stat-" + f.level + ".csv"), std::min(seconds, 10));
  for (Fleet& f : fleets) f.driver->stop();

  std::printf("scale: %d devices x %d tags at %d s on %d lines, %d x %d s measured (warm-up %.1f s and %.1f s)\n",
              devices, kTags, interval, lineCount, runs, seconds, fleets[0].warmSeconds, fleets[1].warmSeconds);
  std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), loadAfter.c_str());
  const double rate = static_cast<double>(devices) / interval;
  char rateGoal[32], cpuGoal[64];
  std::snprintf(rateGoal, sizeof rateGoal, "goal %.0f", rate);
  if (rate == 500) {
    std::snprintf(cpuGoal, sizeof cpuGoal, "goal <= 6");
  } else {
    std::snprintf(cpuGoal, sizeof cpuGoal, "goal <= %.1f (6 at 500 points/s)", 6 * rate / 500);
  }
  for (const Fleet& fleet : fleets) {
    std::printf("\nplatform records at %s%s\n", fleet.level.c_str(), fleet.level == "debug" ? " (every record, the default)" : "");
    std::printf("%-26s %8s %8s %8s\n", "", "min", "median", "max");
    auto row = [&](const char* name, double Window::*field, const char* goal) {
      std::vector<double> v;
      for (const auto& w : fleet.windows) v.push_back(w.*field);
      std::sort(v.begin(), v.end());
      std::printf("%-26s %8.2f %8.2f %8.2f  %s\n", name, v.front(), v[v.size() / 2], v.back(), goal);
    };
    row("points/s", &Window::pointsPerSecond, rateGoal);
    row("driver CPU % of one core", &Window::cpuPercent, cpuGoal);
    row("  of which in the kernel", &Window::systemPercent, "");
    row("read/write calls/poll", &Window::syscallsPerPoll, "vfs reads and writes (/proc/PID/io): not socket sendmsg");
    row("context switches/poll", &Window::switchesPerPoll, "all threads");
    row("  of which preempted", &Window::preemptionsPerPoll, "involuntary: other processes wanted the CPU");
    if (fleet.allSyscallsPerPoll >= 0) {
      std::printf("system calls/poll, all kinds %8.2f  (perf stat, one more %d s window)\n", fleet.allSyscallsPerPoll,
                  std::min(seconds, 10));
    } else {
      std::printf("system calls/poll, all kinds: perf stat not usable here\n");
    }
    std::printf("driver peak RSS %.1f MB (goal <= 30 MB), threads %ld\n",
                static_cast<double>(fleet.last.peakRssKb) / 1024.0, fleet.last.threads);
  }
  std::sort(cpuRatios.begin(), cpuRatios.end());
  std::printf("\nCPU, records at info / every record, in the same window: min %.2f median %.2f max %.2f\n",
              cpuRatios.front(), cpuRatios[cpuRatios.size() / 2], cpuRatios.back());
  return 0;
}
