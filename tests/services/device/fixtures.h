#pragma once
// Small builders for the records the data path works on.

#include "models/command.h"
#include "models/tag.h"
#include "utils/type_to_qua.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// A tag as completion leaves it: Length 0 becomes the type's register count.
inline models::Tag Tag(std::string type, std::int64_t area, std::int64_t offset, std::int64_t length = 0,
                       std::optional<std::int64_t> index = std::nullopt, std::string id = {}) {
  models::Tag t;
  t.ID = id.empty() ? type + "@" + std::to_string(offset) : id;
  t.DataType = std::move(type);
  t.Area = area;
  t.Offset = offset;
  t.Length = length != 0 ? length : utils::TypeToQua(t.DataType);
  t.Index = index;
  return t;
}

inline models::Op Op(std::string type, std::string area, std::int64_t offset, json::Any value = {},
                     std::optional<std::int64_t> index = std::nullopt) {
  models::Op op;
  op.DataType = std::move(type);
  op.Area = std::move(area);
  op.Offset = offset;
  op.Value = std::move(value);
  op.Index = index;
  return op;
}

}  // namespace fixtures
