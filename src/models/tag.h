#pragma once

#include "json/any.h"

#include <cstdint>
#include <optional>
#include <string>

namespace models {

// Register areas of a tag ("area").
inline constexpr std::int64_t kAreaCoil = 1;
inline constexpr std::int64_t kAreaDiscreteInput = 2;
inline constexpr std::int64_t kAreaHoldingRegister = 3;
inline constexpr std::int64_t kAreaInputRegister = 4;

// One configured data point.
struct Tag {
  std::string ID;                     // "id": merge key and key of the published value
  std::string Name;                   // "name"
  json::Any Value;                    // "Value": the decoded value, set by decoding
  std::int64_t Offset = 0;            // "offset": first register / bit (one-based under AutoAddr)
  std::int64_t Area = 0;              // "area": 1 coils, 2 discrete inputs, 3 holding, 4 input
  std::string DataType;               // "dataType": one of the 26 type names
  std::int64_t Length = 0;            // "length": registers (bits in areas 1, 2); 0 = derive from type
  std::optional<std::int64_t> Index;  // "index": bit position, none when absent or null
  json::Any TagValue;                 // "tagValue": scaling bounds (map), carried for publishing
  json::Any Fixed;                    // "fixed": decimals, carried for publishing
  json::Any Mod;                      // "mod": multiplier, carried for publishing
  json::Any Range;                    // "range": valid range and action, carried for publishing
  // "deadband": the tag's own report-by-exception threshold (a number, or a text such as "1%"),
  // carried for publishing; not part of the tag's written forms.
  json::Any Deadband;

  bool operator==(const Tag&) const = default;
};

}  // namespace models
