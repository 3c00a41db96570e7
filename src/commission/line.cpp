#include "commission/line.h"

#include "rtu/trace.h"

namespace commission {

utils::Result<std::unique_ptr<rtu::Client>> OpenLine(const LineSettings& settings) {
  rtu::HandleConfig config;
  config.Serial.Path = settings.path;
  config.Serial.BaudRate = settings.baud;
  config.Serial.Parity = settings.parity;
  config.Serial.DataBits = settings.dataBits;
  config.Serial.StopBits = settings.stopBits;
  config.ResponseTimeout = settings.timeout;
  if (settings.trace != nullptr) config.Trace = rtu::LineTrace(settings.trace, "");
  auto handle = std::make_shared<rtu::Handle>(std::move(config));
  if (auto connected = handle->Connect(); !connected) return utils::Err("创建modbus连接失败," + connected.error());
  return std::make_unique<rtu::Client>(std::move(handle));
}

utils::Result<rtu::Client::Bytes> SendRead(rtu::Client& client, const ReadSpec& want) {
  switch (want.area) {
    case Area::kCoil: return client.ReadCoils(want.offset, want.count);
    case Area::kDiscrete: return client.ReadDiscreteInputs(want.offset, want.count);
    case Area::kHolding: return client.ReadHoldingRegisters(want.offset, want.count);
    case Area::kInput: break;
  }
  return client.ReadInputRegisters(want.offset, want.count);
}

}  // namespace commission
