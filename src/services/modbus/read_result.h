#pragma once

#include "json/any.h"
#include "models/tag.h"

#include <string>
#include <vector>

namespace services {

// What a run has read: the decoded tags (the device's own, in the plan's order) with their values, and the
// device's Id and Model once a request was decoded (empty before).
struct ReadResult {
  std::string Id;
  std::string Model;
  std::vector<const models::Tag*> Tags;  // the device's, in its start's table, which outlives the run
  std::vector<json::Any> Values;         // one per tag
};

}  // namespace services
