#pragma once
// Read planning: a device's tags grouped into read requests.

#include "models/device.h"
#include "models/tag.h"

#include <cstdint>
#include <vector>

namespace services {

// Most registers (or bits) one planned read covers, unless a single tag is longer.
inline constexpr std::int64_t kMaxReadQuantity = 125;
// Largest step between a group's last register and a joining tag's last register.
inline constexpr std::int64_t kMaxReadGap = 10;

// One planned read: tags of one data type and area, ascending Offset, covering Start to
// Start + Quantity - 1. The tags are the device's own, not copies (a tag is some 340 bytes and a
// large installation plans thousands of devices): the plan is good while the device's tag list
// stays as it was planned, unchanged and alive.
struct ReadGroup {
  std::int64_t Area = 0;
  std::int64_t Start = 0;
  std::int64_t Quantity = 0;
  std::vector<const models::Tag*> Tags;
};

// Groups the device's tags by data type and area into reads of at most kMaxReadQuantity
// registers, bridging gaps of at most kMaxReadGap. The groups of one bucket come in ascending
// Start order; the order of the buckets is not part of the contract. Never fails; the device's
// tags are neither changed nor reordered.
std::vector<ReadGroup> tagsTrim(const models::Device& device);
// The same over a tag list, which the plan points into.
std::vector<ReadGroup> tagsTrim(const std::vector<models::Tag>& tags);

}  // namespace services
