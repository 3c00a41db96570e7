#pragma once
// What polling needs of a device's tag list, made once per start.

#include "driver/prepared_tag_cache.h"
#include "driver/report_filter.h"
#include "driver/tag.h"
#include "models/tag.h"
#include "services/device/read_plan.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace services {

// A tag list's tags in their publishing form, by tag ID in the order of the read plan's tags (the
// order of a read result, which writePoint walks alongside instead of looking each tag up). Tags
// of one description share one prepared form through `cache`; a tag ID named twice takes the
// form of its last tag.
using PreparedTags = std::vector<std::pair<std::string, std::shared_ptr<const driver::PreparedTag>>>;
PreparedTags prepareTags(const std::vector<models::Tag>& tags, const std::vector<ReadGroup>& reads,
                         driver::PreparedTagCache& cache);

// A tag list, the reads planned over it and its prepared tags. The devices of one model mostly
// have the same list, and share one PollPlan (PollPlanCache): a thousand such devices keep one
// copy of their 30 tags instead of a thousand. Never changed after it is made, and never moved:
// the reads point into its own tags.
class PollPlan {
 public:
  PollPlan(std::vector<models::Tag> tags, driver::PreparedTagCache& cache);
  PollPlan(const PollPlan&) = delete;
  PollPlan& operator=(const PollPlan&) = delete;

  const std::vector<models::Tag>& Tags() const { return tags_; }
  const std::vector<ReadGroup>& Reads() const { return reads_; }
  const PreparedTags& Prepared() const { return prepared_; }
  // The tags' own report-by-exception deadbands (their "deadband" members), and the ids of tags
  // whose member is no deadband (those use the default).
  const driver::TagDeadbands& Deadbands() const { return deadbands_; }
  const std::vector<std::string>& InvalidDeadbands() const { return invalidDeadbands_; }

 private:
  const std::vector<models::Tag> tags_;
  const std::vector<ReadGroup> reads_;  // into tags_
  const PreparedTags prepared_;
  const driver::TagDeadbands deadbands_;
  const std::vector<std::string> invalidDeadbands_;
};

}  // namespace services
