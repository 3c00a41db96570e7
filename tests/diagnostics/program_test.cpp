// The whole program with the diagnostics switch: the listener answers, and a taken port costs one
// error line while the driver starts all the same. Also what --version and --help tell a newcomer.

#include "api/http_exchange.h"
#include "diagnostics/listener.h"
#include "platform-stub/gateway.h"
#include "support/mosquitto.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.Start());
    std::filesystem::create_directories(dir_.file("etc"));
    // The gateway port and the broker port both come from fixtures that already exist, so the
    // config points the program at the local gateway stub and the local broker, with an empty MQTT
    // username and password.
    std::ofstream(dir_.file("etc/config.yaml")) << "host: 127.0.0.1\n"
                                                << "port: " << gateway_.Port() << "\n"
                                                << "credentials: {ak: ak, sk: sk}\n"
                                                << "driver: {id: d1, name: modbus}\n"
                                                << "log: {level: debug}\n"
                                                << "mqtt: {host: 127.0.0.1, port: " << broker_.port()
                                                << ", username: '', password: ''}\n";
  }

  // Runs the program with `pprof` as given and waits until its control channel is up.
  testsupport::Process run(const char* pprof) {
    testsupport::Process::Options options;
    options.working_dir = dir_.path();
    // Each run writes its own output file, named from the switch value and the count of runs
    // before it: the first run("false") writes out-false0.txt, and the next run("true") writes
    // out-true1.txt.
    options.output_file = dir_.file(std::string("out-") + pprof + std::to_string(runs_) + ".txt");
    options.env["PPROF"] = pprof;
    // Later output() calls read only the latest run's file.
    out_ = options.output_file;
    // Sessions are counted before the start, so the wait below passes only when this process opens
    // a new session, not on sessions left from an earlier run.
    const int sessions = gateway_.Sessions();
    ++runs_;
    testsupport::Process p({MRD_PROGRAM}, options);
    // A new gateway session is taken as the sign that the program is up; on timeout the test fails
    // with the run's output, and the process is still returned so the caller can stop it.
    EXPECT_TRUE(wait_until([&] { return gateway_.Sessions() > sessions; }, 10s)) << output();
    return p;
  }

  std::string output() const { return testsupport::read_file(out_); }

  testsupport::Mosquitto broker_;
  stub::Gateway gateway_{stub::Gateway::Options{}};
  testsupport::TempDir dir_;
  std::string out_;
  int runs_ = 0;
};

// Each search restarts one character after the last match, so overlapping matches all count: "aa"
// in "aaa" gives 2.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// One test: every step needs port 10003.
TEST_F(ProgramTest, DiagnosticsSwitch) {
  // Skipping here, not failing, keeps a port held by something else on the machine from being
  // reported as a fault of the program.
  if (testsupport::port_open(10003)) GTEST_SKIP() << "port 10003 is in use on this machine";
  {
    SCOPED_TRACE("switched off: no port");
    auto program = run("false");
    EXPECT_NE(output().find("版本:  v3.0.3"), std::string::npos) << output();
    // With the switch off, the diagnostics port must stay closed while the program runs.
    EXPECT_FALSE(testsupport::port_open(10003));
    EXPECT_EQ(program.stop(), 0);
  }
  {
    SCOPED_TRACE("switched on: /metrics answers");
    auto program = run("true");
    api::HttpRequest r{"GET", "http://127.0.0.1:10003/metrics", {}, std::nullopt, 5000ms};
    auto metrics = api::Exchange(r, r.url);
    ASSERT_TRUE(metrics) << metrics.error();
    EXPECT_EQ(metrics->status, 200);
    // The metric name is matched with its trailing space, so only a sample line of that exact name
    // counts.
    EXPECT_NE(metrics->body.find("mrd_threads "), std::string::npos) << metrics->body;
    EXPECT_EQ(program.stop(), 0);
  }
  {
    SCOPED_TRACE("port taken: one error line, the driver runs on");
    // The occupant holds port 10003, so the program's own diagnostics listener cannot bind it.
    diagnostics::Listener occupant(10003);
    ASSERT_TRUE(occupant.Start());
    auto program = run("true");
    EXPECT_TRUE(program.running());
    // Exactly one bind error line is expected: neither a missing error nor repeated retries.
    EXPECT_EQ(count(output(), "listen tcp :10003: bind: Address already in use"), 1) << output();
    EXPECT_EQ(program.stop(), 0);
  }
}

// Both answer without any settings file, in a folder of their own.
TEST(ProgramFlags, VersionAndHelp) {
  testsupport::TempDir dir;
  // Each flag runs in the empty temp folder with no config, must exit with the given status within
  // 10 s, and returns what the program printed.
  auto runFlag = [&](const char* flag, int expectedStatus) {
    testsupport::Process::Options options;
    options.working_dir = dir.path();
    options.output_file = dir.file(std::string("out") + flag);
    testsupport::Process p({MRD_PROGRAM, flag}, options);
    EXPECT_EQ(p.wait(10s), expectedStatus) << flag;
    return testsupport::read_file(options.output_file);
  };

  const std::string version = runFlag("--version", 0);
  std::smatch m;
  // regex_match must cover the whole output, so --version must print exactly one line; group 1 is
  // the version, group 2 the commit, group 3 the build type.
  ASSERT_TRUE(std::regex_match(version, m,
                               std::regex(R"(modbus-rtu-driver v(\S+) \(commit (\S+), (\S+)\)\n)")))
      << version;
  EXPECT_EQ(m[1], MRD_VERSION);
  EXPECT_EQ(m[3], MRD_BUILD_TYPE);
  // In a git checkout the commit is the one built (with "-dirty" for uncommitted changes).
  std::string head;
  // stderr is discarded, and a failed popen leaves head empty, so a build outside a git checkout
  // expects "unknown".
  if (FILE* git = popen("git -C " MRD_SOURCE_DIR " rev-parse --short=12 HEAD 2>/dev/null", "r")) {
    char line[64] = {};
    // fgets reads at most 63 characters; strcspn cuts the line at its newline before it is stored.
    if (std::fgets(line, sizeof line, git) != nullptr) head.assign(line, std::strcspn(line, "\n"));
    pclose(git);
  }
  if (head.empty()) {
    EXPECT_EQ(m[2], "unknown");
  } else {
    EXPECT_TRUE(m[2] == head || m[2] == head + "-dirty") << m[2] << " against HEAD " << head;
  }

  // --help is expected to exit with status 2, not 0.
  const std::string help = runFlag("--help", 2);
  EXPECT_NE(help.find("--version"), std::string::npos) << help;
  EXPECT_NE(help.find("README.md and docs/"), std::string::npos) << help;
  EXPECT_NE(help.find("/usr/share/doc/modbus-rtu-driver/"), std::string::npos) << help;
}

}  // namespace
