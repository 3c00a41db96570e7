/*
 * Links the command-line line options to the driver's master. Each parser passes every option
 * through IsSerialOption or TakeLineFlag, which keep the first serial-only option typed. CheckLine
 * then reads the path and refuses that option on a TCP line. OpenLine builds the handle
 * configuration from the settings and connects, and SendRead turns a ReadSpec's area into the
 * matching client read.
 */
#include "commission/line.h"

#include "rtu/trace.h"

namespace commission {

bool IsSerialOption(std::string_view option) {
  return option == "--baud" || option == "--parity" || option == "--data-bits" || option == "--stop-bits" ||
         option == "--ascii";
}

bool TakeLineFlag(std::string_view option, LineSettings& settings, std::string& serialOption) {
  if (option != "--ascii") return false;
  settings.ascii = true;
  // Only the first serial-only option is kept, so the usage error names the earliest one typed.
  if (serialOption.empty()) serialOption = option;
  return true;
}

utils::Status CheckLine(LineSettings& settings, std::string_view serialOption) {
  auto address = rtu::ParseLineAddress(settings.path);
  if (!address) return utils::Err(address.error());
  // Only typed options are refused: the serial defaults left in LineSettings never cause this
  // error.
  if (address->IsTcp() && !serialOption.empty()) {
    return utils::Err(std::string(serialOption) + " applies to serial lines only, and " + settings.path +
                      " is a TCP line");
  }
  settings.address = std::move(*address);
  return {};
}

utils::Result<std::unique_ptr<rtu::Client>> OpenLine(const LineSettings& settings) {
  rtu::HandleConfig config;
  config.Serial.BaudRate = settings.baud;
  config.Serial.Parity = settings.parity;
  config.Serial.DataBits = settings.dataBits;
  config.Serial.StopBits = settings.stopBits;
  config.Ascii = settings.ascii;
  config.ResponseTimeout = settings.timeout;
  if (settings.trace != nullptr) config.Trace = rtu::LineTrace(settings.trace, "");
  auto handle = rtu::Handle::ForLine(settings.address, std::move(config));
  // The connection is tried before any request, so a bad device or host fails here, with the
  // driver's own failure prefix before the cause.
  if (auto connected = handle->Connect(); !connected) return utils::Wrap("创建modbus连接失败,", connected.failure());
  return std::make_unique<rtu::Client>(std::move(handle));
}

utils::Result<rtu::Client::Bytes> SendRead(rtu::Client& client, const ReadSpec& want) {
  switch (want.area) {
    case Area::kCoil: return client.ReadCoils(want.offset, want.count);
    case Area::kDiscrete: return client.ReadDiscreteInputs(want.offset, want.count);
    case Area::kHolding: return client.ReadHoldingRegisters(want.offset, want.count);
    case Area::kInput: break;
  }
  // kInput breaks out of the switch to reach this read of input registers.
  return client.ReadInputRegisters(want.offset, want.count);
}

}  // namespace commission
