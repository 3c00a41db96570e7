#pragma once

#include <cstdint>
#include <string>

namespace models {

// Serial-line options ("串口配置"). Zero / empty means "not configured": the model's value, then the
// line defaults, apply.
struct Options {
  std::int64_t BaudRate = 0;  // "baudRate"
  std::int64_t DataBits = 0;  // "dataBits"
  std::int64_t StopBits = 0;  // "stopBits"
  std::string Parity;         // "parity": "none", "even" or "odd"
  bool Rtscts = false;        // "rtscts": RS-485 direction control
};

}  // namespace models
