/*
 * Checks the utility helpers: register counts per data type name, the name round trip of the
 * DataType enum, sorting of Op records by offset, and TagList's Len/Less/Swap/Sort interface.
 */
#include "utils/data_type.h"
#include "utils/ops_sort.h"
#include "utils/tags_sort.h"
#include "utils/type_to_qua.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct QuaCase {
  const char* name;
  std::int64_t registers;
};

// Only the exact 32-bit and 64-bit float and integer names listed map to 2 or 4 registers.
// Everything else, including a lowercase variant, Int64 and the empty string, falls back to 1.
TEST(TypeToQua, RegistersPerTypeName) {
  const QuaCase cases[] = {
      {"FloatBE", 2},  {"FloatLE-", 2}, {"Int32BE", 2},  {"Int32LE-", 2},  {"UInt32BE-", 2},
      {"UInt32LE", 2}, {"DoubleBE", 4}, {"DoubleLE", 4}, {"DoubleBE-", 4}, {"DoubleLE-", 4},
      {"Boolean", 1},  {"Int8", 1},     {"UInt16LE", 1}, {"BCD", 1},       {"HEX", 1},
      {"String", 1},   {"Int64", 1},    {"floatbe", 1},  {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::TypeToQua(c.name), c.registers) << c.name;
}

TEST(DataType, EveryNameRoundTripsAndMatchingIsExact) {
  int known = 0;
  // Walks the enum from 0 through String, relying on String being last and the values being
  // contiguous; the count of 26 pins that down.
  for (int i = 0; i <= static_cast<int>(utils::DataType::String); ++i) {
    const auto t = static_cast<utils::DataType>(i);
    const auto name = utils::DataTypeName(t);
    ASSERT_EQ(utils::ParseDataType(name), t) << name;
    ++known;
  }
  EXPECT_EQ(known, 26);
  // Matching is case-sensitive and does not trim whitespace.
  EXPECT_FALSE(utils::ParseDataType("boolean"));
  EXPECT_FALSE(utils::ParseDataType("Int32BE "));
}

std::vector<std::int64_t> offsets(const std::vector<models::Op>& ops) {
  std::vector<std::int64_t> out;
  for (const auto& op : ops) out.push_back(op.Offset);
  return out;
}

TEST(SortOpByOffset, ReturnsSortedCopyAndLeavesInputAlone) {
  std::vector<models::Op> ops(4);
  const std::int64_t in[] = {7, -1, 5, 6};
  for (std::size_t i = 0; i < ops.size(); ++i) ops[i].Offset = in[i];
  ops[0].DataType = "kept";

  const auto sorted = utils::SortOpByOffset(ops);
  EXPECT_EQ(offsets(sorted), (std::vector<std::int64_t>{-1, 5, 6, 7}));
  EXPECT_EQ(sorted.back().DataType, "kept");  // whole records move, not just offsets
  EXPECT_EQ(offsets(ops), (std::vector<std::int64_t>{7, -1, 5, 6}));
}

// The checks on `tags` after Swap and Sort show that TagList reorders the caller's vector, not a
// copy.
TEST(TagList, SortsByOffsetThroughLenLessSwap) {
  std::vector<models::Tag> tags(3);
  tags[0].Offset = 9;
  tags[1].Offset = 2;
  tags[2].Offset = 4;
  utils::TagList list(tags);
  EXPECT_EQ(list.Len(), 3u);
  EXPECT_TRUE(list.Less(1, 0));
  EXPECT_FALSE(list.Less(0, 0));
  list.Swap(0, 1);
  EXPECT_EQ(tags[0].Offset, 2);
  list.Sort();
  EXPECT_EQ(tags[0].Offset, 2);
  EXPECT_EQ(tags[1].Offset, 4);
  EXPECT_EQ(tags[2].Offset, 9);
}

}  // namespace
