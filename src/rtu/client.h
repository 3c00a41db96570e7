#pragma once

#include "rtu/handle.h"
#include "utils/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace rtu {

// The Modbus functions over one Handle, addressed to the handle's current slave id. A request
// outside the protocol's limits fails before anything is sent. Reads return the data after the
// byte count (bits packed lowest address first, registers high byte first); writes return the two
// echoed value (5, 6) or quantity (15, 16) bytes.
class Client {
 public:
  explicit Client(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  using Bytes = std::vector<std::uint8_t>;
  utils::Result<Bytes> ReadCoils(std::uint16_t address, std::uint16_t quantity);
  utils::Result<Bytes> ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity);
  utils::Result<Bytes> ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity);
  utils::Result<Bytes> ReadInputRegisters(std::uint16_t address, std::uint16_t quantity);
  utils::Result<Bytes> WriteSingleCoil(std::uint16_t address, std::uint16_t value);
  utils::Result<Bytes> WriteSingleRegister(std::uint16_t address, std::uint16_t value);
  utils::Result<Bytes> WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                          std::span<const std::uint8_t> packed);
  utils::Result<Bytes> WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                              std::span<const std::uint8_t> registers);

  // Device identification (function 43, MEI type 14) with `readCode` (1: basic objects, vendor,
  // product code, revision) from object `objectId`: the answer from its read code on (read code,
  // conformity level, more follows, next object id, object count, then id, length, value each).
  utils::Result<Bytes> ReadDeviceIdentification(std::uint8_t readCode = 1, std::uint8_t objectId = 0);

  // Any supported request; SlaveId is taken from the handle. `timeout` replaces the handle's
  // response time-out for this request only.
  utils::Result<Bytes> Send(Request request, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  Handle& handle() { return *handle_; }

 private:
  std::shared_ptr<Handle> handle_;
};

}  // namespace rtu
