// Reconnect pauses: doubled up to the longest, each drawn between half and all of its step, and
// spread over that range across gateways (seeds), so that a site's gateways do not come back in step.

#include "conn/mqtt/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(Backoff, DoublesToTheLongestWithinHalfAndAllOfEachStep) {
  const struct {
    milliseconds first, longest;
    std::vector<milliseconds> steps;  // the steps of the first attempts
  } cases[] = {
      {1000ms, 600000ms, {1000ms, 2000ms, 4000ms, 8000ms, 16000ms}},
      {1000ms, 5000ms, {1000ms, 2000ms, 4000ms, 5000ms, 5000ms, 5000ms}},
      {300ms, 100ms, {300ms, 300ms, 300ms}},  // a longest below the first: the first holds
      {0ms, 0ms, {1ms, 1ms}},                 // never a busy loop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.count()) + " to " + std::to_string(c.longest.count()));
    for (std::uint32_t seed = 1; seed <= 50; ++seed) {
      mqtt::Backoff backoff(c.first, c.longest, seed);
      for (int round = 0; round < 2; ++round) {  // and again from the first after a Reset
        for (const milliseconds step : c.steps) {
          const milliseconds pause = backoff.Next();
          ASSERT_GE(pause, step / 2) << "seed " << seed;
          ASSERT_LE(pause, step) << "seed " << seed;
        }
        backoff.Reset();
      }
    }
  }
}

TEST(Backoff, GatewaysLosingOneBrokerSpreadTheirAttempts) {
  std::set<std::int64_t> first;
  int lowerHalf = 0;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const milliseconds pause = mqtt::Backoff(1000ms, 600000ms, seed).Next();
    first.insert(pause.count());
    if (pause < 750ms) ++lowerHalf;
  }
  EXPECT_GT(first.size(), 100u);  // 200 gateways: hardly two at the same millisecond
  EXPECT_GT(lowerHalf, 50);       // over the whole range, not bunched at one end
  EXPECT_LT(lowerHalf, 150);
}

}  // namespace
