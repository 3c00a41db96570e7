// Fuzz target: a command body as the control channel delivers it, through what executing it does
// before the line is touched: decoding, parameter values, encoding of every operation, write
// planning and the request frames of the planned writes.

#include "models/decode.h"
#include "rtu/frame.h"
#include "services/device/encode.h"
#include "services/device/write_plan.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// The frames of one planned write, as the line handler sends them.
void frame(const services::WriteRequest& write, bool single) {
  const bool coil = write.Area == models::kOpAreaCoil;
  std::vector<std::uint8_t> out;
  if (single) {
    for (std::size_t i = 0; i < write.Quantity && 2 * i + 1 < write.Value.size(); ++i) {
      const auto word = static_cast<std::uint16_t>(write.Value[2 * i] << 8 | write.Value[2 * i + 1]);
      const auto request = rtu::MakeRequest(1, coil ? rtu::kWriteSingleCoil : rtu::kWriteSingleRegister,
                                            static_cast<std::uint16_t>(write.Start + i), 0, word);
      if (rtu::CheckRequest(request)) rtu::EncodeRequest(request, out);
    }
    return;
  }
  const auto request = rtu::MakeRequest(1, coil ? rtu::kWriteMultipleCoils : rtu::kWriteMultipleRegisters,
                                        write.Start, write.Quantity, 0, write.Value);
  if (!rtu::CheckRequest(request)) return;
  rtu::EncodeRequest(request, out);
  if (out.size() > rtu::kMaxFrameLength) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto command = models::DecodeCommand(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!command || command->Ops.empty()) return 0;
  for (models::Op& op : command->Ops) {
    auto param = command->Params.find(op.Param);
    if (param != command->Params.end()) op.Value = param->second;
  }
  for (models::Op& op : command->Ops) {
    if (op.Index) {
      // A bit write needs the value's truth only.
      (void)services::writeTypeConvertFromString("Boolean", op.Value);
      continue;
    }
    if (!services::encodeOp(op)) return 0;
  }
  auto plan = services::opsTrim(*command);
  if (!plan) return 0;
  const bool single = command->Ops.front().Single;
  for (const services::OpGroup& group : plan->Groups) {
    if (group.empty()) continue;
    if (auto write = services::writeRequest(group, single)) frame(*write, single);
  }
  return 0;
}
