#pragma once

#include "models/options.h"

#include <cstdint>
#include <string>

namespace services {

// Settings of one serial line, filled by device completion from a device's Settings. Completion
// guarantees Timeout, Idle, Sleep and Delay of at least 1 (defaults 10 s, 30 s, 1 ms, 1 ms).
struct ConnConfig {
  std::string Address;             // the line (Settings.DevPath): "/dev/ttyUSB0", "rtu+tcp://HOST:PORT",
                                   // "ascii+tcp://HOST:PORT" or "tcp://HOST:PORT"
  models::Options Options;         // BaudRate, DataBits, StopBits, Parity, Rtscts, Mode; serial lines only
  std::int64_t Timeout = 0;        // response time-out of one request, seconds
  std::int64_t Idle = 0;           // close the port after this many seconds without a request
  std::int64_t Sleep = 0;          // pause before every request, milliseconds
  std::int64_t Delay = 0;          // pause before every reconnect, milliseconds
  bool FrameTrace = true;          // trace every frame on standard output ("connect: ...")
  std::int64_t AsciiCharTimeout = 1000;  // Modbus ASCII serial lines: longest pause inside an answer, ms
  models::Rs485Options Rs485Defaults{};  // serial lines: RS-485 members Options.Rs485 leaves out
};

}  // namespace services
