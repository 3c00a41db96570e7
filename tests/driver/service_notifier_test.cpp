// The notify protocol's client side against a datagram socket standing in for the manager.

#include "driver/service_notifier.h"
#include "support/notify_socket.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

namespace {

using namespace std::chrono_literals;

// Each case hands the notifier a lookup over its own map only, so the real process environment
// never takes part. The expected ping is half of WATCHDOG_USEC, read as microseconds: 30000000
// gives 15 s and 400 gives 200 us. A WATCHDOG_PID naming another process (1) or a non-numeric
// interval keeps notifying on but gives no ping. A relative or nonexistent socket path turns
// notifying off.
TEST(ServiceNotifier, EnvironmentDecidesWhetherAndHowOftenToNotify) {
  testsupport::TempDir dir;
  testsupport::NotifySocket manager(dir.path());
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::optional<std::chrono::microseconds> ping;
  };
  const Case cases[] = {
      {"no socket", {{"WATCHDOG_USEC", "1000000"}}, false, std::nullopt},
      {"relative path", {{"NOTIFY_SOCKET", "notify.sock"}}, false, std::nullopt},
      {"missing socket", {{"NOTIFY_SOCKET", dir.file("none.sock")}}, false, std::nullopt},
      {"socket only", {{"NOTIFY_SOCKET", manager.path()}}, true, std::nullopt},
      {"watchdog", {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "30000000"}}, true, 15s},
      {"watchdog for us", {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "400"}, {"WATCHDOG_PID", self}}, true,
       200us},
      {"watchdog for another", {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "400"}, {"WATCHDOG_PID", "1"}},
       true, std::nullopt},
      {"bad interval", {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "30s"}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver::ServiceNotifier notifier([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // Notify must report success even when notifying is off, so callers need not check Enabled
    // first.
    EXPECT_EQ(notifier.Enabled(), c.enabled);
    EXPECT_EQ(notifier.PingInterval(), c.ping);
    EXPECT_TRUE(notifier.Notify("READY=1").ok());
    // When off, a short 50 ms wait confirms nothing reached the manager; when on, READY=1 has up
    // to a second to arrive.
    EXPECT_EQ(manager.next(c.enabled ? 1000ms : 50ms), c.enabled ? std::optional<std::string>("READY=1") : std::nullopt);
  }
}

TEST(ServiceNotifier, ReportsAManagerThatWentAway) {
  testsupport::TempDir dir;
  auto manager = std::make_unique<testsupport::NotifySocket>(dir.path());
  const std::string path = manager->path();
  driver::ServiceNotifier notifier([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "NOTIFY_SOCKET") return path;
    return std::nullopt;
  });
  // Enabled is settled here, while the socket still exists.
  ASSERT_TRUE(notifier.Enabled());
  // Destroying the manager removes its socket, so the next send has nowhere to go and Notify has
  // to report that failure.
  manager.reset();
  EXPECT_FALSE(notifier.Notify("WATCHDOG=1").ok());
}

}  // namespace
