// Device health as a state machine: when a device goes offline, when it is probed, how it comes back.

#include "services/modbus/device_health.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using services::DeviceHealth;
using Due = DeviceHealth::Due;
using Change = DeviceHealth::Change;

services::HealthSettings Settings(std::int64_t after, int probeMaxSeconds) {
  services::HealthSettings s;
  s.OfflineAfter = after;
  s.ProbeMax = std::chrono::seconds(probeMaxSeconds);
  return s;
}

// Walks due times while the device stays silent (or, with `portGone`, while its port cannot be
// opened) and writes "P" for a probe, "." for a wait. `lineGrants` says, per due time, whether
// the line's probe budget lets a due probe go ("n": it does not, written "x"); missing: it does.
std::string ProbeSchedule(DeviceHealth& h, int dues, bool portGone = false, const std::string& lineGrants = "") {
  std::string out;
  for (int i = 0; i < dues; ++i) {
    const Due due = h.OnDue();
    EXPECT_NE(due, Due::kPoll);
    if (due == Due::kProbe && static_cast<std::size_t>(i) < lineGrants.size() && lineGrants[i] == 'n') {
      out += "x";
      continue;
    }
    out += due == Due::kProbe ? "P" : ".";
    if (due == Due::kProbe) {
      h.ProbeGranted();
      EXPECT_EQ(h.OnRequest(false), Change::kNone);
      if (portGone) h.ProbeAtNextDue();
    }
  }
  return out;
}

TEST(DeviceHealth, OfflineAfterTheSetCountOfFailuresInARowAnswersResetTheCount) {
  DeviceHealth h(Settings(3, 60), std::chrono::seconds(1));
  EXPECT_EQ(h.State(), diagnostics::Health::kUnknown);
  EXPECT_EQ(h.OnRequest(false), Change::kNone);
  EXPECT_EQ(h.OnRequest(false), Change::kNone);
  // A Modbus exception is an answer too: the caller reports it as answered.
  EXPECT_EQ(h.OnRequest(true), Change::kNone);
  EXPECT_EQ(h.State(), diagnostics::Health::kOnline);
  EXPECT_EQ(h.OnRequest(false), Change::kNone);
  EXPECT_EQ(h.OnRequest(false), Change::kNone);
  EXPECT_EQ(h.OnDue(), Due::kPoll);
  EXPECT_EQ(h.OnRequest(false), Change::kWentOffline);
  EXPECT_EQ(h.State(), diagnostics::Health::kOffline);
  EXPECT_EQ(h.OnRequest(false), Change::kNone) << "one transition, logged once";
}

TEST(DeviceHealth, ProbesBackOffByDoublingUpToTheLimit) {
  struct Case {
    int interval, probeMax;
    std::string schedule;  // due times after going offline
  } cases[] = {
      // The first probe one interval after going offline, then 2, 4, 8 apart, capped at 8 (8 s / 1 s).
      {1, 8, "P.P...P.......P.......P.......P"},
      // Interval 5 s, at most 20 s apart: 2, 4, 4 due times.
      {5, 20, "P.P...P...P...P"},
      // A limit below the interval: every due time.
      {10, 3, "PPPPP"},
  };
  for (const Case& c : cases) {
    DeviceHealth h(Settings(1, c.probeMax), std::chrono::seconds(c.interval));
    ASSERT_EQ(h.OnRequest(false), Change::kWentOffline);
    EXPECT_EQ(ProbeSchedule(h, static_cast<int>(c.schedule.size())), c.schedule) << c.interval << "/" << c.probeMax;
  }
}

// A probe the line's budget holds back stays due at every due time; the pause after it is counted
// from the probe that went, and doubles only then.
TEST(DeviceHealth, AProbeHeldBackByTheLineStaysDueAndDoesNotGrowThePause) {
  DeviceHealth h(Settings(1, 60), std::chrono::seconds(1));
  ASSERT_EQ(h.OnRequest(false), Change::kWentOffline);
  EXPECT_EQ(ProbeSchedule(h, 12, false, "nnn..y...ny."), "xxxP.P...xP.");
}

TEST(DeviceHealth, AnsweredProbeBringsTheDeviceBackAndFullPollsResume) {
  DeviceHealth h(Settings(2, 60), std::chrono::seconds(1));
  h.OnRequest(false);
  ASSERT_EQ(h.OnRequest(false), Change::kWentOffline);
  ASSERT_EQ(h.OnDue(), Due::kProbe);
  h.ProbeGranted();
  EXPECT_EQ(h.OnRequest(true), Change::kCameBack);
  EXPECT_EQ(h.State(), diagnostics::Health::kOnline);
  EXPECT_EQ(h.OnDue(), Due::kPoll);
  // Offline again later: the back-off starts over from one interval.
  h.OnRequest(false);
  ASSERT_EQ(h.OnRequest(false), Change::kWentOffline);
  EXPECT_EQ(ProbeSchedule(h, 4), "P.P.");
}

// While the port is gone every probe fails at once, without a time-out: it comes at every due time,
// so the device is back on the first due time after its port returns. Once the port is back and
// the device itself stays silent, the back-off grows again.
TEST(DeviceHealth, ProbesThatFailOnThePortComeAtEveryDueTime) {
  DeviceHealth h(Settings(1, 60), std::chrono::seconds(1));
  ASSERT_EQ(h.OnRequest(false), Change::kWentOffline);
  EXPECT_EQ(ProbeSchedule(h, 7), "P.P...P");
  EXPECT_EQ(ProbeSchedule(h, 12, /*portGone=*/true), ".......PPPPP") << "the probe already set waits once";
  EXPECT_EQ(ProbeSchedule(h, 4), "P.P.") << "port back, device silent";
  DeviceHealth online(Settings(3, 60), std::chrono::seconds(1));
  online.ProbeAtNextDue();
  EXPECT_EQ(online.OnDue(), Due::kPoll);
}

TEST(DeviceHealth, ProbeShareIsAWholePercentageFromOneToAHundred) {
  const struct {
    const char* text;
    std::optional<int> share;
  } cases[] = {{"10", 10}, {" 25 ", 25}, {"5%", 5}, {"100", 100}, {"1", 1}, {"0", std::nullopt},
               {"101", std::nullopt}, {"-5", std::nullopt}, {"1.5", std::nullopt}, {"ten", std::nullopt},
               {"", std::nullopt}, {"%", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(services::ParseProbeShare(c.text), c.share) << '"' << c.text << '"';
}

TEST(DeviceHealth, ZeroTurnsTheFeatureOff) {
  DeviceHealth h(Settings(0, 60), std::chrono::seconds(1));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(h.OnRequest(false), Change::kNone);
  EXPECT_EQ(h.OnDue(), Due::kPoll);
  EXPECT_NE(h.State(), diagnostics::Health::kOffline);
}

}  // namespace
