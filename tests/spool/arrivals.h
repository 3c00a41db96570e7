#pragma once
// What the outage tests check on the points that arrived, by device and time.

#include "spool/points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

namespace spooltest {

// Whether `got` holds every time of `wanted`, device by device, in any order.
inline bool HoldsAll(const Times& got, const Times& wanted) {
  for (const auto& [device, times] : wanted) {
    const auto it = got.find(device);
    const std::set<std::int64_t> have = it == got.end() ? std::set<std::int64_t>{}
                                                        : std::set<std::int64_t>(it->second.begin(), it->second.end());
    for (std::int64_t t : times) {
      if (!have.count(t)) return false;
    }
  }
  return true;
}

// Each device's new times (in arrival order in `got`) arrive in order. A point may come again, as
// at-least-once delivery allows: written just before the link went, its confirmation lost with it,
// and sent again from the spool, with the points written after it, once the link is back. Such
// repeats are the last moments before a loss: at most `maxRepeats` points of one device.
inline void ExpectOrdered(const Times& got, const char* who, int maxRepeats) {
  for (const auto& [device, times] : got) {
    std::set<std::int64_t> seen;
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    int repeats = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (!seen.insert(times[i]).second) {
        ++repeats;
        continue;
      }
      ASSERT_GT(times[i], newest) << who << ": " << device << " out of order at " << i;
      newest = times[i];
    }
    EXPECT_LE(repeats, maxRepeats) << who << ": " << device;
  }
}

}  // namespace spooltest
