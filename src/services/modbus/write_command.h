#pragma once
// Command execution on a device's line: every operation encoded first, then the planned write
// requests sent in order, then the bit writes.

#include "driver/app.h"
#include "models/command.h"
#include "models/device.h"
#include "services/modbus/connection_pool.h"
#include "utils/result.h"

namespace services {

inline constexpr const char* kErrNoConnection = "未找到 [{}] 连接";
inline constexpr const char* kErrCoilIndex = "modbus:线圈不支持按位(index)写入,偏移{}";
inline constexpr const char* kErrIndexRange = "modbus:寄存器位下标{}超出0-15,偏移{}";
inline constexpr const char* kErrVerifyRead = "写入校验读取失败,偏移{}: {}";
inline constexpr const char* kErrVerify = "写入校验失败,";

// Writes `command` (its values already taken from its parameters) to `device` over the line's
// connection in `pool`. Nothing is written unless every operation encodes. Operations with an
// Index set or clear that bit of a holding register (read, change, write back, with no other
// request on the line in between); on a coil an Index is refused. The first failing request ends
// the command: earlier requests stay written.
// With `verify`, each request's range is read back (holding registers, coils) right after it is
// written, before the next one changes anything there, and compared: a device that clamps,
// ignores or rewrites a value ends the command like a failed write, naming every differing
// address with what was written and what was read ("写入校验失败,偏移10写入1500读回1000"),
// although the write itself was acknowledged.
utils::Status writeCommand(driver::App& app, const ConnectionPool& pool, const models::Device& device,
                           models::Command& command, bool verify = false);

}  // namespace services
