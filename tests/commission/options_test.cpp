// The command-line words of probe and scan: what is accepted, and what is a usage error.

#include "commission/options.h"

#include <gtest/gtest.h>

namespace {

using namespace commission;
using namespace std::chrono_literals;

// ParseSlaves sorts the ids and drops duplicates, so "17,3,3" gives {3, 17}. Ranges are inclusive
// and merge with single ids: "1-4,3,9" gives 1 to 4 plus 9.
TEST(CommissionOptions, SlaveListsAndRanges) {
  const std::pair<const char*, std::vector<std::uint8_t>> good[] = {
      {"3", {3}}, {"3,17", {3, 17}}, {"17,3,3", {3, 17}}, {"1-4,3,9", {1, 2, 3, 4, 9}}, {"247", {247}},
  };
  for (const auto& [text, ids] : good) {
    auto parsed = ParseSlaves(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, ids) << text;
  }
  EXPECT_EQ(ParseSlaves("1-247")->size(), 247u);
  // Ids outside 1..247, a reversed range, an empty item, a missing bound or a trailing space all
  // fail; nothing is trimmed.
  for (const char* bad : {"", "0", "248", "1-248", "5-3", "1,,2", "a", "1-", "-3", "3 "}) {
    EXPECT_FALSE(ParseSlaves(bad)) << bad;
  }
}

// A bare number counts as milliseconds, and seconds may be fractional: "1.5s" is 1500ms. Zero is
// refused and 3600s is the ceiling.
TEST(CommissionOptions, Durations) {
  const std::pair<const char*, std::chrono::milliseconds> good[] = {
      {"100ms", 100ms}, {"2s", 2000ms}, {"1.5s", 1500ms}, {"250", 250ms}, {"3600s", 3600000ms},
  };
  for (const auto& [text, d] : good) {
    auto parsed = ParseDuration(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, d) << text;
  }
  for (const char* bad : {"", "ms", "0ms", "-5ms", "1h", "3601s", "1e9", "nan", "inf", "10 ms"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

// A read is area:offset with an optional count that defaults to 1. A holding read allows 1 to 125
// registers and a coil read up to 2000. A read that would run past offset 65535 fails, and area
// names are lower-case.
TEST(CommissionOptions, ReadAndWriteSpecs) {
  auto read = ParseRead("holding:0:4");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->area, Area::kHolding);
  EXPECT_EQ(read->offset, 0);
  EXPECT_EQ(read->count, 4);
  EXPECT_EQ(ParseRead("input:7")->count, 1);
  EXPECT_EQ(ParseRead("coil:0:2000")->count, 2000);
  for (const char* bad : {"holding", "holding:", "holding:0:0", "holding:0:126", "coil:0:2001", "Holding:0",
                          "holding:65535:2", "holding:65536", "holding:0:1:2"}) {
    EXPECT_FALSE(ParseRead(bad)) << bad;
  }

  // Write values stay as text. A coil takes only 0 or 1, and input and discrete areas cannot be
  // written.
  auto write = ParseWrite("holding:10=1234,-5");
  ASSERT_TRUE(write) << write.error();
  EXPECT_EQ(write->area, Area::kHolding);
  EXPECT_EQ(write->offset, 10);
  EXPECT_EQ(write->values, (std::vector<std::string>{"1234", "-5"}));
  EXPECT_EQ(ParseWrite("coil:5=1")->values, std::vector<std::string>{"1"});
  for (const char* bad : {"coil:5", "coil:5=", "coil:5=2", "input:0=1", "discrete:0=1", "holding:10=1,,2",
                          "holding=5", "holding:x=5"}) {
    EXPECT_FALSE(ParseWrite(bad)) << bad;
  }
}

TEST(CommissionOptions, BaudsAndParities) {
  EXPECT_EQ(*ParseBauds("9600,19200,115200"), (std::vector<int>{9600, 19200, 115200}));
  EXPECT_FALSE(ParseBauds("9600,"));
  EXPECT_FALSE(ParseBauds("fast"));
  // Parity letters are upper-case and limited to a fixed set: "X" fails.
  EXPECT_EQ(*ParseParities("N,E"), (std::vector<std::string>{"N", "E"}));
  EXPECT_FALSE(ParseParities("n"));
  EXPECT_FALSE(ParseParities("N,X"));
}

}  // namespace
