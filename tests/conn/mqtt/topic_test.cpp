/*
 * Checks mqtt::TopicMatches against a table of filter and topic pairs: exact levels, the
 * single-level + wildcard, and a trailing # that also matches its parent level.
 */
#include "conn/mqtt/mqtt.h"

#include <gtest/gtest.h>

namespace {

TEST(TopicMatchesTest, Wildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  // Both "logs/+/" and "logs/debug/+" match "logs/debug/", since + stands for one level even when
  // that level is empty.
  const Case cases[] = {
      {"data/p/dev1", "data/p/dev1", true}, {"data/p/dev1", "data/p/dev2", false},
      {"data/+/dev1", "data/p/dev1", true}, {"data/+", "data/p/dev1", false},
      {"data/#", "data/p/dev1", true},      {"data/#", "data", true},
      {"#", "logs/error/x", true},          {"logs/+/", "logs/debug/", true},
      {"logs/debug/+", "logs/debug/", true}, {"data/p", "data/p/dev1", false},
      {"data/p/dev1", "data/p", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqtt::TopicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
