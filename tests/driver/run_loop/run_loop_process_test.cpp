// App::Start in a real child process: termination signals end it with status 0 after the stop
// sequence, even when the driver's Stop fails.

#include "platform-stub/gateway.h"
#include "support/notify_socket.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

TEST(RunLoopProcess, TerminationSignalsStopCleanlyWithStatusZero) {
  const std::pair<int, const char*> cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& [sig, name] : cases) {
    SCOPED_TRACE(name);
    stub::Gateway gateway{stub::Gateway::Options{}};
    ASSERT_TRUE(gateway.Start());
    testsupport::TempDir dir;
    testsupport::Process::Options options;
    options.output_file = dir.file("out.txt");
    testsupport::Process child({RUN_LOOP_CHILD, std::to_string(gateway.Port())}, options);

    ASSERT_TRUE(wait_until([&] { return gateway.Connected(); }, 5s));
    child.signal(sig);
    child.signal(sig);  // a second one must not disturb the stop sequence
    EXPECT_EQ(child.wait(5000ms), 0);

    const std::string out = testsupport::read_file(options.output_file);
    const std::string expected[] = {"hook start", "驱动停止, stop failed", "hook stop", std::string("关闭服务, ") + name};
    std::size_t at = 0;
    for (const auto& e : expected) {
      const auto pos = out.find(e, at);
      EXPECT_NE(pos, std::string::npos) << "missing or out of order: " << e << "\n" << out;
      if (pos != std::string::npos) at = pos;
    }
    // The control connection was closed by the stop sequence.
    EXPECT_TRUE(wait_until([&] { return !gateway.Connected(); }, 2s));
  }
}

// The service manager's watchdog: READY once up, pings only while the process runs and its driver
// makes progress, STOPPING on the way out.
TEST(RunLoopProcess, WatchdogPingsOnlyWhileTheProcessMakesProgress) {
  stub::Gateway gateway{stub::Gateway::Options{}};
  ASSERT_TRUE(gateway.Start());
  testsupport::TempDir dir;
  testsupport::NotifySocket manager(dir.path());
  testsupport::Process::Options options;
  options.output_file = dir.file("out.txt");
  options.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}};
  testsupport::Process child({RUN_LOOP_CHILD, std::to_string(gateway.Port())}, options);

  ASSERT_TRUE(manager.await("READY=1", 5s)) << testsupport::read_file(options.output_file);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.next(1s), "WATCHDOG=1") << i;

  // A stopped process sends nothing; once continued, it pings again.
  child.signal(SIGSTOP);
  while (manager.next(50ms)) {
  }
  EXPECT_EQ(manager.next(600ms), std::nullopt);
  child.signal(SIGCONT);
  EXPECT_EQ(manager.next(1s), "WATCHDOG=1");

  // A driver that stops making progress is left to the watchdog.
  ASSERT_TRUE(wait_until([&] { return gateway.Connected(); }, 5s));
  ASSERT_TRUE(gateway.Send(R"({"requestId":"1","action":"debug","data":"stall"})"));
  ASSERT_TRUE(gateway.NextMessage(3s).has_value());
  while (manager.next(150ms)) {
  }
  EXPECT_EQ(manager.next(600ms), std::nullopt);

  child.signal(SIGTERM);
  EXPECT_TRUE(manager.await("STOPPING=1", 5s));
  EXPECT_EQ(child.wait(5000ms), 0);
}

}  // namespace
