#include "services/modbus/poll_plan.h"
#include "services/modbus/poll_plan_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

models::Tag Tag(std::string id, std::int64_t offset) {
  models::Tag t;
  t.ID = std::move(id);
  t.Name = "T";
  t.DataType = "UInt16BE";
  t.Area = 3;
  t.Offset = offset;
  t.Length = 1;
  return t;
}

// A plan taken for a list that is not equal to the device's would publish another device's names,
// scaling or limits: only equal lists share.
TEST(PollPlanCache, SharesAPlanOnlyBetweenEqualTagLists) {
  const std::vector<models::Tag> base = {Tag("a", 0), Tag("b", 1)};
  services::PollPlanCache cache;
  const auto first = cache.For(base);
  EXPECT_EQ(cache.For(base), first);
  struct Case {
    const char* name;
    std::function<void(std::vector<models::Tag>&)> change;
  };
  const Case cases[] = {
      {"another name", [](auto& t) { t[1].Name = "other"; }},
      {"another multiplier", [](auto& t) { t[0].Mod = 2.0; }},
      {"a bit index", [](auto& t) { t[0].Index = 3; }},
      {"the same tags in another order", [](auto& t) { std::swap(t[0], t[1]); }},
      {"one tag fewer", [](auto& t) { t.pop_back(); }},
  };
  for (const auto& c : cases) {
    auto tags = base;
    c.change(tags);
    const auto plan = cache.For(tags);
    EXPECT_NE(plan, first) << c.name;
    EXPECT_EQ(plan->Tags(), tags) << c.name;
    EXPECT_EQ(cache.For(tags), plan) << c.name;
  }
  EXPECT_EQ(cache.size(), 1u + std::size(cases));
}

// The plan outlives the list it was made from (a device record lets its tags go): its reads and
// prepared tags must refer to its own copy. The sanitizer build sees a read of the freed list.
TEST(PollPlan, ReadsReferToItsOwnTags) {
  services::PollPlanCache cache;
  std::shared_ptr<const services::PollPlan> plan;
  {
    const std::vector<models::Tag> tags = {Tag("b", 5), Tag("a", 0)};
    plan = cache.For(tags);
  }
  ASSERT_EQ(plan->Reads().size(), 1u);
  const auto& read = plan->Reads()[0];
  EXPECT_EQ(read.Start, 0);
  EXPECT_EQ(read.Quantity, 6);
  std::vector<std::string> ids;
  for (const models::Tag* tag : read.Tags) {
    EXPECT_TRUE(tag == &plan->Tags()[0] || tag == &plan->Tags()[1]);
    ids.push_back(tag->ID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(plan->Prepared().size(), 2u);
  EXPECT_EQ(plan->Prepared()[0].first, "a");
  EXPECT_EQ(plan->Prepared()[1].first, "b");
}

}  // namespace
