#pragma once
// Poll plans shared between the devices of one start that have the same tag list.

#include "driver/prepared_tag_cache.h"
#include "models/tag.h"
#include "services/modbus/poll_plan.h"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace services {

// Two devices share a plan exactly when their tag lists are equal, tag for tag and in the same
// order. Not synchronised: used by whoever builds a start, and let go once the jobs hold their
// plans.
class PollPlanCache {
 public:
  // The plan of `tags`: an earlier one of an equal list, or a new one that keeps them (pass a
  // device's list by move: it is then gone from the device either way).
  std::shared_ptr<const PollPlan> For(std::vector<models::Tag> tags);
  // How many distinct plans were made.
  std::size_t size() const { return byHash_.size(); }

 private:
  driver::PreparedTagCache prepared_;
  std::unordered_multimap<std::size_t, std::shared_ptr<const PollPlan>> byHash_;  // by hash of the list
};

}  // namespace services
