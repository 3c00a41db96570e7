#pragma once
// The point the benchmarks publish: one device's poll of ten analogue values, as a line publishes it.

#include "driver/point.h"
#include "driver/tag.h"
#include "models/tag.h"

#include <memory>
#include <string>
#include <vector>

namespace benchutil {

inline constexpr int kPointFields = 10;

inline driver::Point MakePoint(int device, std::int64_t time) {
  static const auto tags = [] {
    std::vector<std::shared_ptr<const driver::PreparedTag>> out;
    for (int i = 0; i < kPointFields; ++i) {
      models::Tag t;
      t.ID = "tag" + std::to_string(i);
      t.Name = t.ID;
      t.DataType = "Float32BE";
      t.Fixed = 2.0;
      out.push_back(driver::PrepareTag(t));
    }
    return out;
  }();
  driver::Point p;
  p.ID = "dev" + std::to_string(device);
  p.UnixTime = time;
  for (int i = 0; i < kPointFields; ++i) {
    p.Fields.push_back({tags[i], 20.0f + static_cast<float>((time + i) % 1000) / 7});
  }
  return p;
}

}  // namespace benchutil
