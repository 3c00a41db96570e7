#pragma once
// The configuration document of a fleet of identical meters for the driver-process benches: one
// model per line, `perLine` devices (slave ids 1..perLine, ids l<line>d<n>) polled every
// `interval` seconds, each with `tags` holding registers t0..t<tags-1> read as UInt16BE.

#include <string>
#include <vector>

namespace benchutil {

inline std::string MeterFleetConfig(const std::vector<std::string>& lines, int perLine, int interval, int tags) {
  std::string tagList;
  for (int i = 0; i < tags; ++i) {
    tagList += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"(","name":"T)" +
               std::to_string(i) + R"(","offset":)" + std::to_string(i) + R"(,"area":3,"dataType":"UInt16BE"})";
  }
  std::string doc = "[";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    doc += (l ? "," : "") + std::string(R"({"id":"m)") + std::to_string(l) + R"(","device":{"settings":{"devPath":")" +
           lines[l] + R"(","interval":)" + std::to_string(interval) + R"(},"tags":[)" + tagList + R"(]},"devices":[)";
    for (int d = 1; d <= perLine; ++d) {
      doc += (d > 1 ? "," : "") + std::string(R"({"id":"l)") + std::to_string(l) + "d" + std::to_string(d) +
             R"(","device":{"settings":{"address":)" + std::to_string(d) + "}}}";
    }
    doc += "]}";
  }
  return doc + "]";
}

}  // namespace benchutil
