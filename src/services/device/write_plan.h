#pragma once
// Write planning: a command's encoded operations grouped into write requests, and the bytes of
// each request as the Modbus write functions take them.

#include "models/command.h"
#include "utils/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace services {

inline constexpr const char* kErrNoOps = "opsTrim,点表长度为0";
inline constexpr const char* kErrOpsOverlap = "点表地址重合";

// Operations of one data type and area, ascending Offset, each starting right after the
// previous one's last address.
using OpGroup = std::vector<models::Op>;

struct OpsPlan {
  std::vector<OpGroup> Groups;
  // Operations that carry an Index. They are never grouped; they are handed back here so that
  // command execution decides what to do with them instead of losing them.
  std::vector<models::Op> Indexed;
};

// One write request for a group. For "register": two bytes per register, high byte first. For
// "coil": with `single`, one word per coil (0xFF00 on, 0x0000 off); without, the states packed
// eight to a byte, lowest address in the least significant bit. Start and Quantity are the low
// 16 bits of the group's first address and of the number of registers or coils covered.
struct WriteRequest {
  std::string Area;
  std::uint16_t Start = 0;
  std::uint16_t Quantity = 0;
  std::vector<std::uint8_t> Value;
};

// Encodes op.Value by op.DataType into op.ValueBytes and sets op.Length: registers covered for
// "register" (the byte count must be a positive even number), coils covered for "coil" (one per
// value; only "Boolean", "Int8" and "UInt8" values fit a coil, non-zero meaning on).
utils::Status encodeOp(models::Op& op);

// Groups the command's encoded operations (those without Index) by data type and area into
// contiguous runs. An operation that ends at or before the end of the operation sorted before
// it in its bucket fails the whole plan with kErrOpsOverlap. The groups of one bucket come in
// ascending start order; the order of the buckets is not part of the contract. The command is
// not changed.
utils::Result<OpsPlan> opsTrim(const models::Command& command);

// The request that writes `group` (non-empty, as opsTrim planned it).
utils::Result<WriteRequest> writeRequest(const OpGroup& group, bool single);

}  // namespace services
