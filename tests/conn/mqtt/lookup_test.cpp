// The broker's name is looked up inside the connect deadline, and Close never waits for a lookup.
// This program puts its own getaddrinfo in front of the C library's (symbol interposition): names
// under ".hangs.test" resolve to loopback while `gAnswering` holds and otherwise never answer, as a
// resolver behind a black-holed uplink does; every other name goes to the C library.

#include "conn/mqtt/mqtt.h"

#include "support/process.h"
#include "support/scripted_broker.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> gAnswering{true};
std::atomic<int> gHanging{0};  // lookups waiting now
std::mutex gMutex;
std::condition_variable gRelease;
bool gReleased = false;  // guarded by gMutex: the program ends, hanging lookups return

bool Hangs(const char* node) {
  const std::string name = node == nullptr ? "" : node;
  const std::string suffix = ".hangs.test";
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!Hangs(node)) return real(node, service, hints, res);
  if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
  if (gAnswering.load()) return real("127.0.0.1", service, hints, res);
  ++gHanging;
  std::unique_lock lock(gMutex);
  gRelease.wait(lock, [] { return gReleased; });
  --gHanging;
  return EAI_AGAIN;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test's hanging lookups return when it ends (their threads are detached and finish alone).
class MqttLookup : public testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(gMutex);
    gReleased = false;
  }
  void TearDown() override {
    {
      std::lock_guard lock(gMutex);
      gReleased = true;
    }
    gRelease.notify_all();
  }
};

TEST_F(MqttLookup, AHangingLookupEndsAtTheConnectDeadline) {
  gAnswering = false;
  mqtt::Timing timing;
  timing.connect = 500ms;
  const auto start = Clock::now();
  auto conn = mqtt::NewMqtt("broker.hangs.test", 1883, "", "", timing);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().find("lookup: timed out"), std::string::npos) << conn.error();
  EXPECT_LT(took, 2s);
}

TEST_F(MqttLookup, CloseCutsAReconnectWaitingForItsLookup) {
  gAnswering = true;
  // The first connection is accepted and then closed: the reconnect looks the name up again.
  std::atomic<int> calls{0};
  testsupport::ScriptedBroker broker([&](testsupport::ScriptedPeer& peer) {
    if (calls++ == 0) {
      gAnswering = false;
      peer.Send(testsupport::kConnackAccepted);
    }
    peer.Close();
  });
  mqtt::Timing timing;
  timing.connect = 60s;
  timing.reconnectFirst = 10ms;
  testing::internal::CaptureStderr();
  auto conn = mqtt::NewMqtt("broker.hangs.test", broker.port(), "", "", timing);
  ASSERT_TRUE(conn.ok()) << conn.error();
  ASSERT_TRUE(testsupport::wait_until([&] { return !(*conn)->IsConnected(); }, 5s));
  ASSERT_TRUE(testsupport::wait_until([] { return gHanging.load() > 0; }, 5s));  // the reconnect's lookup
  const auto start = Clock::now();
  (*conn)->Close();
  const auto took = Clock::now() - start;
  (void)testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 1s);
}

}  // namespace
