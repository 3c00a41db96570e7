// The line's budget for probes of offline devices, on a simulated clock: how much of every minute
// probes get, how long one may wait, and what a grant that never ran does.

#include "services/modbus/probe_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using services::ProbeBudget;
using Clock = ProbeBudget::Clock;

struct Span {
  Clock::time_point start, end;
};

// Probe time inside [from, from + 60 s).
Clock::duration UsedIn(const std::vector<Span>& spans, Clock::time_point from) {
  Clock::duration used{0};
  for (const Span& s : spans) {
    const auto a = std::max(s.start, from);
    const auto b = std::min(s.end, from + ProbeBudget::kWindow);
    if (b > a) used += b - a;
  }
  return used;
}

// `devices` offline devices on one line, each asking for a probe at every whole second while none
// of its own is going; a probe whose slave never answers takes its whole wait, one that answers
// takes `answerAfter`. The line runs one probe at a time. Returns the spans the probes held.
std::vector<Span> Simulate(ProbeBudget& budget, int devices, std::chrono::milliseconds wait, std::chrono::minutes span,
                           std::chrono::milliseconds answerAfter = std::chrono::milliseconds::max()) {
  const Clock::time_point t0{};
  std::vector<Span> spans;
  Clock::time_point lineFree = t0;
  for (auto t = t0; t < t0 + span; t += 1s) {
    for (int d = 0; d < devices; ++d) {
      if (lineFree > t) break;  // the line is busy with a probe: the others wait for their next due time
      auto ticket = budget.Grant(t, wait);
      if (!ticket) continue;
      const auto took = std::min(ticket->wait, answerAfter);
      const Span s{t + 50ms, t + 50ms + took};  // neighbours' runs go first
      budget.Ran(*ticket, s.start, s.end);
      spans.push_back(s);
      lineFree = s.end;
    }
  }
  return spans;
}

TEST(ProbeBudget, EveryMinuteHoldsAtMostTheShareAndProbesUseIt) {
  const struct {
    int share;
    int devices;
    std::chrono::milliseconds wait;
  } cases[] = {
      {10, 1, 10s},     // the line's default time-out: a probe waits at most 5.7 s
      {10, 2, 10s},     // two absent slaves share the one budget
      {10, 1, 300ms},   // short probes: many a minute
      {1, 1, 10s},      // 600 ms a minute
      {50, 3, 3s},
      {100, 1, 10s},    // no limit but the line itself
  };
  for (const auto& c : cases) {
    ProbeBudget budget(c.share);
    const auto spans = Simulate(budget, c.devices, c.wait, 15min);
    const auto allowed = std::chrono::duration_cast<Clock::duration>(ProbeBudget::kWindow) * c.share / 100;
    Clock::duration most{0};
    for (auto from = Clock::time_point{}; from < Clock::time_point{} + 14min; from += 100ms) {
      most = std::max(most, UsedIn(spans, from));
    }
    const std::string what = std::to_string(c.share) + " % x " + std::to_string(c.devices) + " @ " +
                             std::to_string(c.wait.count()) + " ms";
    EXPECT_LE(most, allowed) << what;
    // Used, not starved: at least four fifths of the share over the run (one second's granularity).
    Clock::duration total{0};
    for (const Span& s : spans) total += s.end - s.start;
    EXPECT_GE(std::chrono::duration<double>(total).count(), 0.8 * 15 * 60 * c.share / 100.0) << what;
    // No probe waits longer than 95 % of the share of a minute.
    for (const Span& s : spans) EXPECT_LE(s.end - s.start, allowed * 19 / 20) << what;
  }
}

TEST(ProbeBudget, AProbeWaitsAtMostMostOfTheShareOfAMinute) {
  const struct {
    int share;
    std::chrono::milliseconds asked, granted;
  } cases[] = {{10, 10s, 5700ms}, {10, 3s, 3s}, {1, 10s, 570ms}, {100, 120s, 57s}, {0, 1s, 570ms}, {500, 120s, 57s},
               {10, 0ms, 5700ms}};
  for (const auto& c : cases) {
    ProbeBudget budget(c.share);
    const auto ticket = budget.Grant(Clock::time_point{}, c.asked);
    ASSERT_TRUE(ticket) << c.share;
    EXPECT_EQ(ticket->wait, c.granted) << c.share << " % asked " << c.asked.count();
  }
}

TEST(ProbeBudget, AGrantCountsInFullUntilItRanAndIsGivenBackWhenItNeverDoes) {
  ProbeBudget budget(10);
  const Clock::time_point t{};
  const auto first = budget.Grant(t, 5s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.Grant(t + 1s, 5s)) << "another device's probe while the first is granted";
  EXPECT_TRUE(budget.Grant(t + 1s, 0ms) == std::nullopt);
  budget.Release(*first);  // its run was dropped before its request
  const auto second = budget.Grant(t + 1s, 5s);
  ASSERT_TRUE(second);
  // It was answered at once: most of the minute's share is left.
  budget.Ran(*second, t + 1s, t + 1s + 200ms);
  const auto third = budget.Grant(t + 2s, 5s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->wait, 5s);
  budget.Ran(*third, t + 2s, t + 7s);
  EXPECT_FALSE(budget.Grant(t + 8s, 2s)) << "5.2 s of 6 s used in this minute";
  EXPECT_TRUE(budget.Grant(t + 8s, 800ms));
}

}  // namespace
