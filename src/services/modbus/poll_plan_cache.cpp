/*
 * Finds a plan already made for an equal tag list through its hash bucket, or builds one and
 * stores it.
 */
#include "services/modbus/poll_plan_cache.h"

#include <functional>
#include <string>
#include <utility>

namespace services {

namespace {

// Over the fields that tell tags apart most often; equality decides.
std::size_t HashOf(const std::vector<models::Tag>& tags) {
  std::size_t h = tags.size();
  // Each value is folded in with shifts of the running hash, so the order of the tags changes the
  // result.
  const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const models::Tag& t : tags) {
    mix(std::hash<std::string>{}(t.ID));
    mix(std::hash<std::string>{}(t.DataType));
    mix(static_cast<std::size_t>(t.Offset));
    mix(static_cast<std::size_t>(t.Area));
    mix(static_cast<std::size_t>(t.Length));
  }
  return h;
}

}  // namespace

std::shared_ptr<const PollPlan> PollPlanCache::For(std::vector<models::Tag> tags) {
  const std::size_t hash = HashOf(tags);
  const auto [from, to] = byHash_.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    // Equal hashes may still differ; only full list equality reuses a plan.
    if (it->second->Tags() == tags) return it->second;
  }
  // The list is moved only after hashing and comparing are done with it.
  auto plan = std::make_shared<const PollPlan>(std::move(tags), prepared_);
  byHash_.emplace(hash, plan);
  return plan;
}

}  // namespace services
