/*
 * Implements each Modbus function as a Request built by MakeRequest with slave id 0 and passed to
 * Send. Send puts in the handle's current slave id and runs CheckRequest, so a request outside the
 * limits fails before the handle sees it. It then lets the handle transact the request with the
 * optional time-out and copies the answered bytes into a new vector.
 */
#include "rtu/client.h"

namespace rtu {

// The slave id given to MakeRequest is replaced by the handle's.
utils::Result<Client::Bytes> Client::Send(Request request, std::optional<std::chrono::milliseconds> timeout) {
  request.SlaveId = handle_->SlaveId();
  if (auto checked = CheckRequest(request); !checked) return checked.failure();
  auto data = handle_->Transact(request, timeout);
  if (!data) return data.failure();
  return Bytes(data->begin(), data->end());
}

utils::Result<Client::Bytes> Client::ReadDeviceIdentification(std::uint8_t readCode, std::uint8_t objectId) {
  // The read code travels in Value and the object id in Address, the fields that CheckRequest and
  // EncodePdu read for function 43.
  return Send(MakeRequest(0, kEncapsulatedInterface, objectId, 0, readCode));
}

utils::Result<Client::Bytes> Client::ReadCoils(std::uint16_t address, std::uint16_t quantity) {
  return Send(MakeRequest(0, kReadCoils, address, quantity));
}

utils::Result<Client::Bytes> Client::ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) {
  return Send(MakeRequest(0, kReadDiscreteInputs, address, quantity));
}

utils::Result<Client::Bytes> Client::ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) {
  return Send(MakeRequest(0, kReadHoldingRegisters, address, quantity));
}

utils::Result<Client::Bytes> Client::ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) {
  return Send(MakeRequest(0, kReadInputRegisters, address, quantity));
}

utils::Result<Client::Bytes> Client::WriteSingleCoil(std::uint16_t address, std::uint16_t value) {
  // CheckRequest refuses any value but 0xFF00 (on) or 0x0000 (off).
  return Send(MakeRequest(0, kWriteSingleCoil, address, 0, value));
}

utils::Result<Client::Bytes> Client::WriteSingleRegister(std::uint16_t address, std::uint16_t value) {
  return Send(MakeRequest(0, kWriteSingleRegister, address, 0, value));
}

utils::Result<Client::Bytes> Client::WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                                        std::span<const std::uint8_t> packed) {
  // `packed` must hold (quantity + 7) / 8 bytes, e.g. 2 bytes for 10 coils, or CheckRequest fails.
  return Send(MakeRequest(0, kWriteMultipleCoils, address, quantity, 0, packed));
}

utils::Result<Client::Bytes> Client::WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                                            std::span<const std::uint8_t> registers) {
  // `registers` must hold two bytes per register, or CheckRequest fails.
  return Send(MakeRequest(0, kWriteMultipleRegisters, address, quantity, 0, registers));
}

}  // namespace rtu
