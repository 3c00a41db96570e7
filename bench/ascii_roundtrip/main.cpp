// ascii_roundtrip [--seconds S] [--runs N]: Modbus ASCII requests per second and CPU time per
// request of our master and of pymodbus' own master, reading 10 and 60 holding registers from
// slave 1 of two ASCII slaves in turn: pymodbus' own server over a socat pseudo-terminal pair, and
// rtu-sim on its pseudo-terminal. Both masters use the same end of the line at the same nominal
// speed, and check that each answer holds the registers asked for. Each run gives each master S
// seconds, in turns (ours, theirs, ours), so that both see the same machine load; each figure is
// min / median / max over the N runs, the ratio taken within each run.
//
// Against the Python server the slave's own time is most of a round trip, so the rates there say
// little about the masters; rtu-sim answers in a few microseconds. CPU per request is each
// master's own.
#include "bench/support/round_trips.h"
#include "rtu/client.h"
#include "rtu/handle.h"
#include "support/process.h"
#include "support/pty_pair.h"
#include "support/rtu_sim.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using benchutil::Figure;
using Clock = std::chrono::steady_clock;

// pymodbus' master: one Python process for the whole benchmark, as it takes seconds to start.
// It is told what to measure through two FIFOs: "PATH COUNT SECONDS" in, "requests wall cpu
// failures" out, and it holds the port only while it measures.
class TheirMaster {
 public:
  explicit TheirMaster(const testsupport::TempDir& dir)
      : commands_path_(dir.file("commands")), results_path_(dir.file("results")) {
    if (::mkfifo(commands_path_.c_str(), 0600) != 0 || ::mkfifo(results_path_.c_str(), 0600) != 0) return;
    // Neither open waits for the other side: read-write on the commands, non-blocking on the results.
    commands_ = ::open(commands_path_.c_str(), O_RDWR | O_CLOEXEC);
    results_ = ::open(results_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    testsupport::Process::Options options;
    options.output_file = dir.file("pymodbus_master.log");
    process_ = testsupport::Process({"/usr/bin/python3", MRD_PYMODBUS_MASTER, commands_path_, results_path_}, options);
  }
  ~TheirMaster() {
    if (commands_ >= 0) ::close(commands_);
    if (results_ >= 0) ::close(results_);
  }
  TheirMaster(const TheirMaster&) = delete;
  TheirMaster& operator=(const TheirMaster&) = delete;

  // `seconds` of reads of `count` registers on `path`; nullopt when the master failed or gave no
  // figure within `seconds` and the time Python needs to start.
  std::optional<Figure> Run(const std::string& path, std::uint16_t count, double seconds) {
    if (commands_ < 0 || results_ < 0) return std::nullopt;
    const std::string command = path + " " + std::to_string(count) + " " + std::to_string(seconds) + "\n";
    if (::write(commands_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 20000);
    std::string::size_type eol;
    while ((eol = pending_.find('\n')) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{results_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char buffer[256];
      const ssize_t got = ::read(results_, buffer, sizeof buffer);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return std::nullopt;  // the master has gone
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream in(pending_.substr(0, eol));
    pending_.erase(0, eol + 1);
    double done = 0, wall = 0, cpu = 0;
    Figure f;
    if (!(in >> done >> wall >> cpu >> f.failures) || done <= 0 || wall <= 0) return std::nullopt;
    f.rate = done / wall;
    f.cpu_us = cpu / done * 1e6;
    return f;
  }

 private:
  const std::string commands_path_, results_path_;
  int commands_ = -1;
  int results_ = -1;
  std::string pending_;  // of the results, after the last whole line
  testsupport::Process process_;
};

// Our master on one ASCII line, slave 1.
struct OurMaster {
  explicit OurMaster(const std::string& path) {
    rtu::HandleConfig config;
    config.Serial.BaudRate = 115200;
    config.Serial.Parity = std::string(1, 'N');  // not = "N": a false -Wrestrict in GCC 12
    config.ResponseTimeout = std::chrono::seconds(1);
    config.SilenceOverride = std::chrono::microseconds(0);  // a pseudo-terminal has no character timing
    config.Ascii = true;
    rtu::LineAddress line;
    line.Path = path;
    handle = rtu::Handle::ForLine(line, config);
    handle->SetSlaveId(1);
    client = std::make_unique<rtu::Client>(handle);
  }
  std::shared_ptr<rtu::Handle> handle;
  std::unique_ptr<rtu::Client> client;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = benchutil::ParseOptions(argc, argv, {.seconds = 0.4, .runs = 21});
  testsupport::PtyPair pty;
  if (!pty.ok()) {
    std::fprintf(stderr, "socat pty pair did not come up\n");
    return 1;
  }
  testsupport::TempDir dir;
  testsupport::Process pymodbus_slave({"/usr/bin/python3", MRD_PYMODBUS_SLAVE, pty.b(), "ascii"});
  testsupport::RtuSim sim(R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[100,101,102,103]}]}]})",
                          {"--framing", "ascii"});
  if (!sim.ok()) {
    std::fprintf(stderr, "rtu-sim did not start\n");
    return 1;
  }
  TheirMaster their_master(dir);
  struct Line {
    const char* slave;
    std::string path;
  };
  const Line lines[] = {{"pymodbus", pty.a()}, {"rtu-sim", sim.path()}};

  for (const Line& line : lines) {
    OurMaster master(line.path);
    // pymodbus takes a few seconds to import and open its port.
    if (!testsupport::wait_until([&] { return master.client->ReadHoldingRegisters(0, 1).ok(); },
                                 std::chrono::seconds(20))) {
      std::fprintf(stderr, "the %s ASCII slave did not answer\n", line.slave);
      return 1;
    }
    std::printf("slave: %s (ascii)\n", line.slave);
    benchutil::PrintPreamble(options.runs, options.seconds);
    for (const std::uint16_t count : {std::uint16_t{10}, std::uint16_t{60}}) {
      // An answer of another length than asked for is a failure, not a round trip.
      auto ours = [&] {
        auto r = master.client->ReadHoldingRegisters(0, count);
        return r.ok() && r->size() == 2u * count;
      };
      auto theirs = [&](double seconds) {
        // The port is pymodbus' alone while it runs; ours opens it again afterwards.
        (void)master.handle->Close();
        auto f = their_master.Run(line.path, count, seconds);
        (void)master.handle->Connect();
        return f;
      };
      for (int i = 0; i < 20; ++i) (void)ours();
      benchutil::Series our_series, their_series;
      if (!benchutil::RunTurns(options.runs, ours, theirs, options.seconds, our_series, their_series)) {
        std::fprintf(stderr, "pymodbus' master failed: %s\n",
                     testsupport::read_file(dir.file("pymodbus_master.log")).c_str());
        return 1;
      }
      benchutil::PrintComparison("pymodbus", count, our_series, their_series);
    }
  }
  benchutil::PrintLoadAtEnd();
  return 0;
}
