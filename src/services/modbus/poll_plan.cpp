/*
 * Builds a tag list's poll plan once: the read groups, each planned tag's prepared form in read
 * order, and the per-tag deadbands with the ids whose deadband cannot be read.
 */
#include "services/modbus/poll_plan.h"

#include <map>
#include <string_view>
#include <unordered_map>

namespace services {

PreparedTags prepareTags(const std::vector<models::Tag>& tags, const std::vector<ReadGroup>& reads,
                         driver::PreparedTagCache& cache) {
  std::unordered_map<std::string_view, std::shared_ptr<const driver::PreparedTag>> byId;
  // A later tag with the same id overwrites the earlier entry.
  for (const models::Tag& tag : tags) byId[tag.ID] = cache.Get(tag);
  std::size_t count = 0;
  for (const ReadGroup& group : reads) count += group.Tags.size();
  PreparedTags prepared;
  prepared.reserve(count);
  for (const ReadGroup& group : reads) {
    for (const models::Tag* tag : group.Tags) {
      auto it = byId.find(tag->ID);
      // A read-group tag whose id has no entry is left out.
      if (it != byId.end()) prepared.emplace_back(tag->ID, it->second);
    }
  }
  return prepared;
}

namespace {

// Of a tag id named twice, the last tag counts, as for its prepared form.
driver::TagDeadbands tagDeadbands(const std::vector<models::Tag>& tags) {
  std::map<std::string, driver::Deadband> byId;
  for (const models::Tag& tag : tags) {
    if (json::is_null(tag.Deadband)) {
      // A null deadband on a later tag clears one an earlier tag of the same id set.
      byId.erase(tag.ID);
    } else if (auto band = driver::Deadband::FromJson(tag.Deadband)) {
      byId.insert_or_assign(tag.ID, *band);
    } else {
      // An unreadable deadband also clears any earlier one, so the tag falls back to the default.
      byId.erase(tag.ID);
    }
  }
  return {byId.begin(), byId.end()};
}

std::vector<std::string> invalidDeadbands(const std::vector<models::Tag>& tags) {
  std::vector<std::string> ids;
  for (const models::Tag& tag : tags) {
    if (!json::is_null(tag.Deadband) && !driver::Deadband::FromJson(tag.Deadband)) ids.push_back(tag.ID);
  }
  return ids;
}

}  // namespace

// tags_ is declared first, so it holds the moved list before reads_ is planned over it and points
// into it.
PollPlan::PollPlan(std::vector<models::Tag> tags, driver::PreparedTagCache& cache)
    : tags_(std::move(tags)),
      reads_(tagsTrim(tags_)),
      prepared_(prepareTags(tags_, reads_, cache)),
      deadbands_(tagDeadbands(tags_)),
      invalidDeadbands_(invalidDeadbands(tags_)) {}

}  // namespace services
