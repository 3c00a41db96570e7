#pragma once
// Prepared tags shared between the tags of one configuration that have the same description.

#include "driver/tag.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace models {
struct Tag;
}

namespace driver {

// The devices of one model carry the same tag descriptions: a start of 500 such devices with 30
// tags each would otherwise keep 15,000 prepared tags that are copies of 30. A tag is looked up by
// its JSON form (the text PrepareTag reads back), so two tags share a PreparedTag exactly when
// preparing either gives the same result. Not synchronised: used by whoever builds a start.
class PreparedTagCache {
 public:
  // As PrepareTag(tag), shared with every earlier tag of the same JSON form.
  std::shared_ptr<const PreparedTag> Get(const models::Tag& tag);

 private:
  std::unordered_map<std::string, std::shared_ptr<const PreparedTag>> byForm_;
};

}  // namespace driver
