#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace models {

// RS-485 direction control of a serial line ("rs485" in the line's options; also the settings
// file's rs485.* defaults). A member left out is not configured: the next source applies.
struct Rs485Options {
  std::optional<bool> Enabled;                  // "enabled"
  std::string RtsOnSend;                        // "rtsOnSend": RTS level while sending, "high" or "low"
  std::string RtsAfterSend;                     // "rtsAfterSend": RTS level after sending
  std::optional<std::int64_t> DelayBeforeSend;  // "delayBeforeSend": ms, 0-100
  std::optional<std::int64_t> DelayAfterSend;   // "delayAfterSend": ms, 0-100
  std::optional<bool> RxDuringTx;               // "rxDuringTx": keep receiving while sending
};

// Serial-line options ("串口配置"). Zero / empty means "not configured": the model's value, then the
// line defaults, apply.
struct Options {
  std::int64_t BaudRate = 0;  // "baudRate"
  std::int64_t DataBits = 0;  // "dataBits"
  std::int64_t StopBits = 0;  // "stopBits"
  std::string Parity;         // "parity": "none", "even" or "odd"
  bool Rtscts = false;        // "rtscts": RS-485 direction control
  std::string Mode{};         // "mode": "rtu" or "ascii" (Modbus ASCII framing); empty: RTU
  Rs485Options Rs485{};       // "rs485": RS-485 settings beyond "rtscts"
};

}  // namespace models
