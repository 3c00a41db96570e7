#include "services/device/read_plan.h"

#include "services/device/saturating.h"

#include <algorithm>
#include <tuple>

namespace services {

std::vector<ReadGroup> tagsTrim(const models::Device& device) { return tagsTrim(device.DeviceConfig.Tags); }

std::vector<ReadGroup> tagsTrim(const std::vector<models::Tag>& tags) {
  // One sort by (area, type, offset) puts every bucket's tags next to each other in offset order,
  // without building a text key per tag.
  std::vector<const models::Tag*> order;
  order.reserve(tags.size());
  for (const auto& t : tags) order.push_back(&t);
  const auto less = [](const models::Tag* a, const models::Tag* b) {
    return std::tie(a->Area, a->DataType, a->Offset) < std::tie(b->Area, b->DataType, b->Offset);
  };
  // Tags are mostly configured in that order already: a check costs one comparison per tag.
  if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);

  // The groups and how many tags each takes first, then the lists: each is sized once.
  std::vector<ReadGroup> groups;
  std::vector<std::size_t> counts;
  std::int64_t last = 0;  // last register of the open group
  for (std::size_t i = 0; i < order.size(); ++i) {
    const models::Tag& tag = *order[i];
    const std::int64_t end = lastAddress(tag.Offset, tag.Length);
    const bool sameBucket =
        i > 0 && tag.Area == order[i - 1]->Area && tag.DataType == order[i - 1]->DataType;
    bool opens = !sameBucket;
    if (!opens && end > last) {
      const std::int64_t start = groups.back().Start;
      opens = satSub(end, last) > kMaxReadGap || satAdd(satSub(end, start), 1) > kMaxReadQuantity;
    }
    if (opens) {
      groups.push_back(ReadGroup{tag.Area, tag.Offset, 0, {}});
      counts.push_back(0);
      last = end;
    } else if (end > last) {
      last = end;
    }
    ReadGroup& g = groups.back();
    ++counts.back();
    g.Quantity = satAdd(satSub(last, g.Start), 1);
  }
  std::size_t next = 0;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const auto from = order.begin() + static_cast<std::ptrdiff_t>(next);
    groups[k].Tags.assign(from, from + static_cast<std::ptrdiff_t>(counts[k]));
    next += counts[k];
  }
  return groups;
}

}  // namespace services
