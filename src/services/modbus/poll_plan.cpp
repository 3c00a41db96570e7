#include "services/modbus/poll_plan.h"

#include <string_view>
#include <unordered_map>

namespace services {

PreparedTags prepareTags(const std::vector<models::Tag>& tags, const std::vector<ReadGroup>& reads,
                         driver::PreparedTagCache& cache) {
  std::unordered_map<std::string_view, std::shared_ptr<const driver::PreparedTag>> byId;
  for (const models::Tag& tag : tags) byId[tag.ID] = cache.Get(tag);
  std::size_t count = 0;
  for (const ReadGroup& group : reads) count += group.Tags.size();
  PreparedTags prepared;
  prepared.reserve(count);
  for (const ReadGroup& group : reads) {
    for (const models::Tag* tag : group.Tags) {
      auto it = byId.find(tag->ID);
      if (it != byId.end()) prepared.emplace_back(tag->ID, it->second);
    }
  }
  return prepared;
}

PollPlan::PollPlan(std::vector<models::Tag> tags, driver::PreparedTagCache& cache)
    : tags_(std::move(tags)), reads_(tagsTrim(tags_)), prepared_(prepareTags(tags_, reads_, cache)) {}

}  // namespace services
