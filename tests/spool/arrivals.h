#pragma once
// What the outage tests check on the points that arrived, by device and time.

#include "spool/points.h"
#include "spool/producer.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>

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

// A fault and how soon the points measured after it arrive: `fault()` runs and `producer` records
// from then on; true when the next 40 points written have all arrived (`arrived()`, by device) within
// `within` of the fault.
template <class Fault, class Arrived>
bool FirstPointsArriveWithin(Producer& producer, Fault fault, Arrived arrived, std::chrono::milliseconds within) {
  fault();
  const auto at = std::chrono::steady_clock::now();
  producer.Record();
  const int atFault = producer.Count();
  if (!testsupport::wait_until([&] { return producer.Count() >= atFault + 40; }, std::chrono::seconds(5))) return false;
  const Times first = producer.Recorded();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(within - (std::chrono::steady_clock::now() - at));
  return testsupport::wait_until([&] { return HoldsAll(arrived(), first); }, left);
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
