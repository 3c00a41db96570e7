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
// Start + Quantity - 1. The tags are copies, so decoding may set their values.
struct ReadGroup {
  std::int64_t Area = 0;
  std::int64_t Start = 0;
  std::int64_t Quantity = 0;
  std::vector<models::Tag> Tags;
};

// Groups the device's tags by data type and area into reads of at most kMaxReadQuantity
// registers, bridging gaps of at most kMaxReadGap. The groups of one bucket come in ascending
// Start order; the order of the buckets is not part of the contract. Never fails; the device's
// tags are not changed.
std::vector<ReadGroup> tagsTrim(const models::Device& device);

}  // namespace services
