#include "services/device/read_plan.h"

#include "services/device/saturating.h"

#include <algorithm>
#include <tuple>

namespace services {

std::vector<ReadGroup> tagsTrim(const models::Device& device) {
  const auto& tags = device.DeviceConfig.Tags;
  // One sort by (area, type, offset) puts every bucket's tags next to each other in offset order,
  // without building a text key per tag.
  std::vector<const models::Tag*> order;
  order.reserve(tags.size());
  for (const auto& t : tags) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const models::Tag* a, const models::Tag* b) {
    return std::tie(a->Area, a->DataType, a->Offset) < std::tie(b->Area, b->DataType, b->Offset);
  });

  std::vector<ReadGroup> groups;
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
      last = end;
    } else if (end > last) {
      last = end;
    }
    ReadGroup& g = groups.back();
    g.Tags.push_back(tag);
    g.Quantity = satAdd(satSub(last, g.Start), 1);
  }
  // A plan is kept for as long as its start: no room for tags that never come.
  for (ReadGroup& g : groups) g.Tags.shrink_to_fit();
  return groups;
}

}  // namespace services
