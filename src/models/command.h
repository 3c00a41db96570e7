#pragma once

#include "json/any.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace models {

// Write operation areas ("area" of an Op), exactly so, in lower case.
inline constexpr const char* kOpAreaCoil = "coil";
inline constexpr const char* kOpAreaRegister = "register";

// One write operation.
struct Op {
  std::optional<std::int64_t> Index;  // "index": bit position, none when absent or null
  std::int64_t Offset = 0;            // "offset": first register or coil (one-based under AutoAddr)
  std::string Area;                   // "area": "coil" or "register"
  bool Single = false;                // "single": item-by-item writes (first op decides)
  std::string DataType;               // "dataType"
  std::string Param;                  // "param": the command parameter that supplies Value
  json::Any Value;                    // "Value"
  std::int64_t Length = 0;            // "Length": computed: registers or coils covered
  std::vector<std::uint8_t> ValueBytes;  // "ValueBytes": computed: the encoded value
};

// One write command, configured or received by Run.
struct Command {
  std::string Id;                          // "id"
  std::string Name;                        // "name"
  std::vector<Op> Ops;                     // "ops"
  std::map<std::string, json::Any> Params;  // "params"
};

}  // namespace models
