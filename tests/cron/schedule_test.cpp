#include "cron/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

struct ParseCase {
  std::string text;
  long long every;  // seconds; 0 = the text must be refused
};

TEST(ParseSchedule, EveryTexts) {
  const ParseCase cases[] = {
      {"@every 5s", 5},
      {"@every 1s", 1},
      {"@every 0s", 1},        // below one second: every second
      {"@every -2s", 1},
      {"@every 1500ms", 1},    // fractions of a second dropped
      {"@every 1.5m", 90},
      {"@every 1m30s", 90},
      {"@every 2h", 7200},
      {"@every 0", 1},
      {"@every 9223372036s", 9223372036},  // the largest whole-second value of 64-bit nanoseconds
      {"@every 9223372037s", 0},           // too large
      {"@every 99999999999999999999s", 0},
      {"@every 5", 0},  // a unit is required
      {"@every 5x", 0},
      {"@every s", 0},
      {"@every ", 0},
      {"@every", 0},
      {"*/5 * * * * *", 0},
      {"", 0},
  };
  for (const ParseCase& c : cases) {
    utils::Result<cron::Schedule> r = cron::ParseSchedule(c.text);
    if (c.every == 0) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->Every.count(), c.every) << c.text;
    }
  }
}

TEST(ParseSchedule, ErrorNamesTheDuration) {
  utils::Result<cron::Schedule> r = cron::ParseSchedule("@every 9999999999999s");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("9999999999999s"), std::string::npos) << r.error();
}

TEST(Schedule, NextIsWholeSecondsAfterTheWholeSecondOfTheTime) {
  const cron::Schedule five{5s};
  const cron::TimePoint t0 = cron::TimePoint{} + 1000s;
  EXPECT_EQ(five.Next(t0 + 300ms), t0 + 5s);
  EXPECT_EQ(five.Next(t0 + 999ms), t0 + 5s);
  EXPECT_EQ(five.Next(t0), t0 + 5s);
  // A schedule of centuries saturates instead of wrapping into the past.
  const cron::Schedule huge{std::chrono::seconds(9223372036)};
  EXPECT_GT(huge.Next(std::chrono::system_clock::now()), std::chrono::system_clock::now());
}

}  // namespace
