#include "services/device/write_plan.h"

#include "services/device/encode.h"
#include "services/device/saturating.h"
#include "utils/ops_sort.h"

#include <map>
#include <string_view>
#include <utility>

namespace services {
namespace {

bool fitsCoil(std::string_view dataType) {
  return dataType == "Boolean" || dataType == "Int8" || dataType == "UInt8";
}

std::size_t valueSize(const OpGroup& group) {
  std::size_t n = 0;
  for (const auto& op : group) n += op.ValueBytes.size();
  return n;
}

}  // namespace

utils::Status encodeOp(models::Op& op) {
  const bool coil = op.Area == models::kOpAreaCoil;
  const bool reg = op.Area == models::kOpAreaRegister;
  // Refused before encoding so that nothing of the command is written: a wider value has no
  // single coil state.
  if (coil && !fitsCoil(op.DataType)) {
    return utils::Err("modbus:线圈只能写入Boolean、Int8或UInt8类型,不支持" + op.DataType);
  }
  auto bytes = writeTypeConvertFromString(op.DataType, op.Value);
  if (!bytes) return utils::Err(bytes.error());
  const auto count = static_cast<std::int64_t>(bytes->size());
  // An odd or empty value would shift every later register of its request by a byte, or write
  // nothing while reporting success.
  if (reg && (count == 0 || count % 2 != 0)) {
    return utils::Err("modbus:寄存器写入需要整数个寄存器," + op.DataType + "值编码为" +
                      std::to_string(count) + "字节");
  }
  op.ValueBytes = std::move(*bytes);
  op.Length = reg ? count / 2 : count;
  return {};
}

utils::Result<OpsPlan> opsTrim(const models::Command& command) {
  if (command.Ops.empty()) return utils::Err(kErrNoOps);
  OpsPlan plan;
  std::vector<std::vector<models::Op>> buckets;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> bucketOf;
  for (const auto& op : command.Ops) {
    if (op.Index) {
      plan.Indexed.push_back(op);
      continue;
    }
    const auto [it, added] = bucketOf.try_emplace({op.DataType, op.Area}, buckets.size());
    if (added) buckets.emplace_back();
    buckets[it->second].push_back(op);
  }

  for (auto& bucket : buckets) {
    utils::OpList(bucket).Sort();
    std::int64_t last = 0;  // last address of the operation before
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      models::Op& op = bucket[i];
      const std::int64_t end = lastAddress(op.Offset, op.Length);
      if (i > 0 && end <= last) return utils::Err(kErrOpsOverlap);
      if (i == 0 || op.Offset != satAdd(last, 1)) plan.Groups.emplace_back();
      plan.Groups.back().push_back(std::move(op));
      last = end;
    }
  }
  return plan;
}

utils::Result<WriteRequest> writeRequest(const OpGroup& group, bool single) {
  if (group.empty()) return utils::Err(kErrNoOps);
  const models::Op& first = group.front();
  const models::Op& lastOp = group.back();
  WriteRequest req;
  req.Area = first.Area;
  req.Start = static_cast<std::uint16_t>(first.Offset);
  const std::int64_t quantity = satSub(satAdd(lastOp.Offset, lastOp.Length), first.Offset);
  req.Quantity = static_cast<std::uint16_t>(quantity);

  const std::size_t bytes = valueSize(group);
  const bool coil = first.Area == models::kOpAreaCoil;
  // Lengths and bytes disagree only when the operations were not encoded by encodeOp; sending
  // them would write shifted values.
  const std::int64_t expected = coil ? quantity : satAdd(quantity, quantity);
  if (quantity <= 0 || static_cast<std::int64_t>(bytes) != expected) {
    return utils::Err("modbus:写入请求长度不符,数量" + std::to_string(quantity) + ",数据" +
                      std::to_string(bytes) + "字节");
  }

  if (!coil) {
    req.Value.reserve(bytes);
    for (const auto& op : group) req.Value.insert(req.Value.end(), op.ValueBytes.begin(), op.ValueBytes.end());
    return req;
  }
  req.Value.assign(single ? 2 * bytes : (bytes + 7) / 8, 0);
  std::size_t n = 0;  // coil number within the request
  for (const auto& op : group) {
    for (std::uint8_t state : op.ValueBytes) {
      if (state != 0) {
        if (single) {
          req.Value[2 * n] = 0xFF;
        } else {
          req.Value[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
        }
      }
      ++n;
    }
  }
  return req;
}

}  // namespace services
