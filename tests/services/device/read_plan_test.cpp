/*
 * Checks tagsTrim, which plans a device's configured tags as read groups. Tags of one data type
 * and area are ordered by offset and merged while each new tag moves the group's end forward by at
 * most ten. A group stays within 125 registers unless a single tag is longer. Each group holds
 * pointers into the device's own tag vector, a start and a quantity. The helpers render groups as
 * text and sort them before comparing.
 */
#include "services/device/read_plan.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using fixtures::Tag;

// A group as "Int16BE/3 start 0 q 3 [0 1 2]" so one comparison shows the whole plan.
std::string describe(const services::ReadGroup& g) {
  // The type shown is the first tag's, since every tag in a group shares it.
  std::string s = g.Tags.front()->DataType + "/" + std::to_string(g.Area) + " start " +
                  std::to_string(g.Start) + " q " + std::to_string(g.Quantity) + " [";
  for (std::size_t i = 0; i < g.Tags.size(); ++i) s += (i ? " " : "") + std::to_string(g.Tags[i]->Offset);
  return s + "]";
}

// Bucket order is not part of the contract: compare the plans as sorted lists.
std::vector<std::string> plan(const std::vector<models::Tag>& tags) {
  // tagsTrim reads the tags from DeviceConfig, and the other device fields are left at their
  // defaults.
  models::Device d;
  d.DeviceConfig.Tags = tags;
  std::vector<std::string> out;
  for (const auto& g : services::tagsTrim(d)) out.push_back(describe(g));
  std::sort(out.begin(), out.end());
  return out;
}

// Builds consecutive one-register Int16BE tags in area 3, from and to inclusive.
std::vector<models::Tag> run(const char* type, std::int64_t from, std::int64_t to) {
  std::vector<models::Tag> tags;
  for (std::int64_t o = from; o <= to; ++o) tags.push_back(Tag(type, 3, o));
  return tags;
}

std::string offsetsOf(std::int64_t from, std::int64_t to) {
  std::string s;
  for (std::int64_t o = from; o <= to; ++o) s += (o > from ? " " : "") + std::to_string(o);
  return s;
}

struct PlanCase {
  const char* name;
  std::vector<models::Tag> tags;
  std::vector<std::string> groups;
};

TEST(TagsTrim, PlansGroupsByTypeAreaGapAndLimit) {
  // A tag joins when its end passes the group's end by at most 10. Int16BE at 0 then 10 moves the
  // end from 1 to 11 and joins, while at 11 the end moves to 12 and splits. DoubleBE at 0 then 10
  // moves it from 4 to 14 and joins. Coils at 0 and 10 join, and 21 splits from end 11.
  const PlanCase cases[] = {
      {"no tags", {}, {}},
      {"type change splits equal area",
       {Tag("Int16BE", 3, 0), Tag("Int16BE", 3, 1), Tag("Int16BE", 3, 2), Tag("FloatBE", 3, 3)},
       {"FloatBE/3 start 3 q 2 [3]", "Int16BE/3 start 0 q 3 [0 1 2]"}},
      {"area change splits equal type",
       {Tag("Int16BE", 3, 0), Tag("Int16BE", 4, 1)},
       {"Int16BE/3 start 0 q 1 [0]", "Int16BE/4 start 1 q 1 [1]"}},
      {"gap of 9 registers is bridged", {Tag("Int16BE", 3, 0), Tag("Int16BE", 3, 10)},
       {"Int16BE/3 start 0 q 11 [0 10]"}},
      {"gap of 10 registers splits", {Tag("Int16BE", 3, 0), Tag("Int16BE", 3, 11)},
       {"Int16BE/3 start 0 q 1 [0]", "Int16BE/3 start 11 q 1 [11]"}},
      {"gap counts the new tag's length: 6 free registers join",
       {Tag("DoubleBE", 3, 0), Tag("DoubleBE", 3, 10)}, {"DoubleBE/3 start 0 q 14 [0 10]"}},
      {"gap counts the new tag's length: 7 free registers split",
       {Tag("DoubleBE", 3, 0), Tag("DoubleBE", 3, 11)},
       {"DoubleBE/3 start 0 q 4 [0]", "DoubleBE/3 start 11 q 4 [11]"}},
      {"125 limit", run("Int16BE", 0, 125),
       {"Int16BE/3 start 0 q 125 [" + offsetsOf(0, 124) + "]", "Int16BE/3 start 125 q 1 [125]"}},
      {"bit tags on one register",
       {Tag("Boolean", 3, 7, 0, 2), Tag("Boolean", 3, 7, 0, 0), Tag("Boolean", 3, 7, 0, 1)},
       {"Boolean/3 start 7 q 1 [7 7 7]"}},
      {"a tag inside a longer one keeps the longer end",
       {Tag("String", 3, 0, 10), Tag("String", 3, 4, 2)}, {"String/3 start 0 q 10 [0 4]"}},
      {"a tag longer than the limit stands alone",
       {Tag("String", 3, 0, 1), Tag("String", 3, 1, 130)},
       {"String/3 start 0 q 1 [0]", "String/3 start 1 q 130 [1]"}},
      {"configuration order does not matter",
       {Tag("Int16BE", 3, 12), Tag("Int16BE", 3, 2), Tag("Int16BE", 3, 7)},
       {"Int16BE/3 start 2 q 11 [2 7 12]"}},
      {"coils count bits the same way", {Tag("Boolean", 1, 0), Tag("Boolean", 1, 10), Tag("Boolean", 1, 21)},
       {"Boolean/1 start 0 q 11 [0 10]", "Boolean/1 start 21 q 1 [21]"}},
  };
  // 126 one-register tags fill a 125-register group and leave the last one alone. Three bit tags
  // share offset 7 and a one-register read. A contained tag leaves the group's end at 10.
  for (const auto& c : cases) EXPECT_EQ(plan(c.tags), c.groups) << c.name;
}

// Offsets and lengths come straight from the document; sums near the limits must not overflow
// (the sanitizer build checks this).
TEST(TagsTrim, ExtremeOffsetsAndLengthsStayDefined) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  models::Device d;
  // Offsets of kMin and kMax, lengths of kMax and a negative length all pass through. The only
  // check is that the group sizes add up to the five tags.
  d.DeviceConfig.Tags = {Tag("String", 3, kMin, 1), Tag("String", 3, 0, kMax), Tag("String", 3, 5, kMax),
                         Tag("String", 3, kMax, 3), Tag("String", 3, 0, -4)};
  const auto groups = services::tagsTrim(d);
  std::size_t tags = 0;
  for (const auto& g : groups) tags += g.Tags.size();
  EXPECT_EQ(tags, 5u);
}

TEST(TagsTrim, GroupsPointAtTheDeviceTagsAndLeaveThemInPlace) {
  models::Device d;
  d.DeviceConfig.Tags = {Tag("Int16BE", 3, 9), Tag("Int16BE", 3, 1)};
  // Offsets 1 and 9 are eight apart, so they form one group, listed by offset and therefore with
  // Tags[1] first.
  const auto groups = services::tagsTrim(d);
  ASSERT_EQ(groups.size(), 1u);
  // Addresses are compared, so the group must point into d's own vector rather than at copies.
  const std::vector<const models::Tag*> expected{&d.DeviceConfig.Tags[1], &d.DeviceConfig.Tags[0]};
  EXPECT_EQ(groups[0].Tags, expected);
  EXPECT_EQ(d.DeviceConfig.Tags[0].Offset, 9);  // not sorted in place
}

}  // namespace
