#include "rtu/client.h"

namespace rtu {
namespace {

Request Make(std::uint8_t function, std::uint16_t address, std::uint16_t quantity, std::uint16_t value = 0,
             std::span<const std::uint8_t> data = {}) {
  Request r;
  r.Function = function;
  r.Address = address;
  r.Quantity = quantity;
  r.Value = value;
  r.Data = data;
  return r;
}

}  // namespace

utils::Result<Client::Bytes> Client::Send(Request request) {
  request.SlaveId = handle_->SlaveId();
  if (auto checked = CheckRequest(request); !checked) return utils::Err(checked.error());
  auto data = handle_->Transact(request);
  if (!data) return utils::Err(data.error());
  return Bytes(data->begin(), data->end());
}

utils::Result<Client::Bytes> Client::ReadCoils(std::uint16_t address, std::uint16_t quantity) {
  return Send(Make(kReadCoils, address, quantity));
}

utils::Result<Client::Bytes> Client::ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) {
  return Send(Make(kReadDiscreteInputs, address, quantity));
}

utils::Result<Client::Bytes> Client::ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) {
  return Send(Make(kReadHoldingRegisters, address, quantity));
}

utils::Result<Client::Bytes> Client::ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) {
  return Send(Make(kReadInputRegisters, address, quantity));
}

utils::Result<Client::Bytes> Client::WriteSingleCoil(std::uint16_t address, std::uint16_t value) {
  return Send(Make(kWriteSingleCoil, address, 0, value));
}

utils::Result<Client::Bytes> Client::WriteSingleRegister(std::uint16_t address, std::uint16_t value) {
  return Send(Make(kWriteSingleRegister, address, 0, value));
}

utils::Result<Client::Bytes> Client::WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                                        std::span<const std::uint8_t> packed) {
  return Send(Make(kWriteMultipleCoils, address, quantity, 0, packed));
}

utils::Result<Client::Bytes> Client::WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                                            std::span<const std::uint8_t> registers) {
  return Send(Make(kWriteMultipleRegisters, address, quantity, 0, registers));
}

}  // namespace rtu
