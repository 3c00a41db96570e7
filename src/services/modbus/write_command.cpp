/*
 * Runs a device command over its line's pooled handler in three phases. First every operation is
 * checked (bit operations) or encoded (the rest) before anything is written. Then opsTrim's
 * planned groups are written in order. Last, the indexed bits are written by read-modify-write.
 * With verify, each write is read back by verifyWrite and compare before the next one, and the
 * first failure returns with earlier writes left in place.
 */
#include "services/modbus/write_command.h"

#include "json/plain.h"
#include "models/encode.h"
#include "services/device/encode.h"
#include "models/tag.h"
#include "services/device/write_plan.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace services {
namespace {

// The truth of a bit operation's value, as the "Boolean" type encodes it.
utils::Result<bool> bitValue(const models::Op& op) {
  // Any nonzero byte counts as true, so the result does not depend on how many bytes the Boolean
  // encoding yields.
  auto bytes = writeTypeConvertFromString("Boolean", op.Value);
  if (!bytes) return utils::Err(bytes.error());
  return std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

// Checks a bit operation before anything of the command is written.
utils::Status checkBitOp(const models::Op& op) {
  if (op.Area == models::kOpAreaCoil) return utils::Err(fmt::format(kErrCoilIndex, op.Offset));
  // Index is dereferenced here, so callers pass only operations whose Index is set; 0..15 are the
  // bits of one 16-bit register.
  if (*op.Index < 0 || *op.Index > 15) return utils::Err(fmt::format(kErrIndexRange, *op.Index, op.Offset));
  auto value = bitValue(op);
  if (!value) return utils::Err(value.error());
  return {};
}

// What a command wrote, to be read back: a planned request, or one bit of a holding register.
struct Written {
  WriteRequest request;
  // The request went as a single write, which changes how a coil's state is laid out in its Value.
  bool single = false;
  std::optional<std::int64_t> bit;  // a bit operation's index; request.Start is its register
  bool on = false;
};

// Big-endian word i: bytes {0x05, 0xDC} give 1500 at i = 0. Bytes 2i and 2i+1 are read without a
// bounds check.
std::uint16_t wordAt(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
}

// The differences between what was written and what a read returns, one text per address.
void compare(const Written& w, std::span<const std::uint8_t> read, std::vector<std::string>& diffs) {
  const WriteRequest& r = w.request;
  if (w.bit) {
    const int got = (wordAt(read, 0) >> *w.bit) & 1;
    if (got != (w.on ? 1 : 0)) {
      diffs.push_back(fmt::format("偏移{}位{}写入{}读回{}", r.Start, *w.bit, w.on ? 1 : 0, got));
    }
    return;
  }
  for (std::size_t i = 0; i < r.Quantity; ++i) {
    const std::size_t at = r.Start + i;
    if (r.Area == models::kOpAreaCoil) {
      // A single coil write carries its state as a word, 0xFF00 meaning on; a multiple write packs
      // coils eight per byte, lowest bit first, as the read returns them, so coil i = 10 is bit 2
      // of byte 1.
      const int wrote = w.single ? (wordAt(r.Value, i) == 0xFF00 ? 1 : 0) : (r.Value[i / 8] >> (i % 8)) & 1;
      const int got = (read[i / 8] >> (i % 8)) & 1;
      if (wrote != got) diffs.push_back(fmt::format("偏移{}写入{}读回{}", at, wrote, got));
    } else if (wordAt(r.Value, i) != wordAt(read, i)) {
      diffs.push_back(fmt::format("偏移{}写入{}读回{}", at, wordAt(r.Value, i), wordAt(read, i)));
    }
  }
}

// Reads a written range back; an error naming each difference, or the failed read's.
utils::Status verifyWrite(ModbusHandler& handler, std::uint8_t slave, const Written& w) {
  const bool coil = w.request.Area == models::kOpAreaCoil;
  // A bit operation reads back only its one register.
  const std::uint16_t quantity = w.bit ? 1 : w.request.Quantity;
  auto read = handler.Read(slave, coil ? models::kAreaCoil : models::kAreaHoldingRegister, w.request.Start, quantity);
  if (!read) return utils::Err(fmt::format(kErrVerifyRead, w.request.Start, read.error()));
  // Coils come back packed eight per byte, registers two bytes each: 10 coils need 2 bytes, 10
  // registers need 20.
  const std::size_t need = coil ? (quantity + 7u) / 8u : 2u * quantity;
  if (read->size() < need) return utils::Err(fmt::format(kErrVerifyRead, w.request.Start, "response too short"));
  std::vector<std::string> diffs;
  compare(w, *read, diffs);
  if (diffs.empty()) return {};
  std::string text = kErrVerify;
  // The differences follow the kErrVerify prefix, joined by ';'.
  for (std::size_t i = 0; i < diffs.size(); ++i) text += (i > 0 ? ";" : "") + diffs[i];
  return utils::Err(text);
}

}  // namespace

utils::Status writeCommand(driver::App& app, const ConnectionPool& pool, const models::Device& device,
                           models::Command& command, bool verify) {
  const std::string& id = device.Id;
  app.LogInfo(id, "指令自动化处理开始:" + models::Plain(device.DeviceConfig.Commands));
  const std::string& path = device.DeviceConfig.Settings.DevPath;
  ConnectionPool::HandlerPtr handler = pool.Get(path);
  if (!handler) return utils::Err(fmt::format(kErrNoConnection, path));
  if (command.Ops.empty()) return utils::Err("modbus：写入命令数组为空, " + models::Plain(command));

  // The first operation's Single flag decides single or multiple writes for every request of the
  // command.
  const bool single = command.Ops.front().Single;
  if (device.DeviceConfig.Settings.AutoAddr) {
    // AutoAddr shifts every offset down by one before checking and planning, so offset 1 addresses
    // 0.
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

  // Only the low byte of Address becomes the slave id: 0x1F5 gives 0xF5.
  const auto slave = static_cast<std::uint8_t>(device.DeviceConfig.Settings.Address & 0xFF);
  for (const OpGroup& group : plan->Groups) {
    if (group.empty()) continue;
    auto request = writeRequest(group, single);
    if (!request) return utils::Err(request.error());
    auto written = handler->Write(slave, request->Area, request->Start, request->Quantity, single, request->Value);
    if (!written) return utils::Err(written.error());
    app.LogInfo(id, "register写入指令成功:" + json::plain(*written));
    if (verify) {
      // Read back before the next group is written, so a later request cannot mask this one's
      // result.
      if (auto same = verifyWrite(*handler, slave, {std::move(*request), single, std::nullopt, false}); !same) return same;
    }
  }
  for (const models::Op& op : plan->Indexed) {
    // checkBitOp already decoded this value without error, so the result is dereferenced directly.
    const bool on = *bitValue(op);
    const auto mask = static_cast<std::uint16_t>(1u << *op.Index);
    const auto offset = static_cast<std::uint16_t>(op.Offset);
    // The change is applied to the register's current value: on ORs in the mask, off clears it;
    // Index 3 gives mask 0x0008.
    auto written = handler->ModifyRegister(slave, offset, [&](std::uint16_t v) {
      return static_cast<std::uint16_t>(on ? (v | mask) : (v & ~mask));
    });
    if (!written) return utils::Err(written.error());
    app.LogInfo(id, "register写入指令成功:" + json::plain(*written));
    if (verify) {
      // The read-back request is the bit's register with quantity 1 and no value; compare then
      // checks only that bit.
      if (auto same = verifyWrite(*handler, slave, {{models::kOpAreaRegister, offset, 1, {}}, false, *op.Index, on}); !same) {
        return same;
      }
    }
  }
  if (verify) app.LogInfo(id, std::string("写入校验通过"));
  return {};
}

}  // namespace services
