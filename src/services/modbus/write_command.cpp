#include "services/modbus/write_command.h"

#include "json/plain.h"
#include "models/encode.h"
#include "services/device/encode.h"
#include "services/device/write_plan.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cstdint>

namespace services {
namespace {

// The truth of a bit operation's value, as the "Boolean" type encodes it.
utils::Result<bool> bitValue(const models::Op& op) {
  auto bytes = writeTypeConvertFromString("Boolean", op.Value);
  if (!bytes) return utils::Err(bytes.error());
  return std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

// Checks a bit operation before anything of the command is written.
utils::Status checkBitOp(const models::Op& op) {
  if (op.Area == models::kOpAreaCoil) return utils::Err(fmt::format(kErrCoilIndex, op.Offset));
  if (*op.Index < 0 || *op.Index > 15) return utils::Err(fmt::format(kErrIndexRange, *op.Index, op.Offset));
  auto value = bitValue(op);
  if (!value) return utils::Err(value.error());
  return {};
}

}  // namespace

utils::Status writeCommand(driver::App& app, const ConnectionPool& pool, const models::Device& device,
                           models::Command& command) {
  const std::string& id = device.Id;
  app.LogInfo(id, "指令自动化处理开始:" + models::Plain(device.DeviceConfig.Commands));
  const std::string& path = device.DeviceConfig.Settings.DevPath;
  ConnectionPool::HandlerPtr handler = pool.Get(path);
  if (!handler) return utils::Err(fmt::format(kErrNoConnection, path));
  if (command.Ops.empty()) return utils::Err("modbus：写入命令数组为空, " + models::Plain(command));

  const bool single = command.Ops.front().Single;
  if (device.DeviceConfig.Settings.AutoAddr) {
    for (models::Op& op : command.Ops) --op.Offset;
  }
  for (models::Op& op : command.Ops) {
    // Only the exact area names have a function; anything else is refused before any write.
    if (op.Area != models::kOpAreaCoil && op.Area != models::kOpAreaRegister) return utils::Err("未找到相关函数");
    utils::Status ok = op.Index ? checkBitOp(op) : encodeOp(op);
    if (!ok) return ok;
  }
  auto plan = opsTrim(command);
  if (!plan) return utils::Err(plan.error());

  const auto slave = static_cast<std::uint8_t>(device.DeviceConfig.Settings.Address & 0xFF);
  for (const OpGroup& group : plan->Groups) {
    if (group.empty()) continue;
    auto request = writeRequest(group, single);
    if (!request) return utils::Err(request.error());
    auto written = handler->Write(slave, request->Area, request->Start, request->Quantity, single, request->Value);
    if (!written) return utils::Err(written.error());
    app.LogInfo(id, "register写入指令成功:" + json::plain(*written));
  }
  for (const models::Op& op : plan->Indexed) {
    const bool on = *bitValue(op);
    const auto mask = static_cast<std::uint16_t>(1u << *op.Index);
    auto written = handler->ModifyRegister(slave, static_cast<std::uint16_t>(op.Offset), [&](std::uint16_t v) {
      return static_cast<std::uint16_t>(on ? (v | mask) : (v & ~mask));
    });
    if (!written) return utils::Err(written.error());
    app.LogInfo(id, "register写入指令成功:" + json::plain(*written));
  }
  return {};
}

}  // namespace services
