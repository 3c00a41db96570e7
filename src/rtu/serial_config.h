#pragma once

#include "rtu/rs485.h"

#include <string>

namespace rtu {

// Line settings of one serial port.
struct SerialConfig {
  std::string Path;            // device file, e.g. "/dev/ttyUSB0"
  int BaudRate = 19200;        // one of the 30 standard termios rates, 50 to 4000000
  int DataBits = 8;            // 5 to 8
  int StopBits = 1;            // 1 or 2
  std::string Parity = "E";    // "N", "E" or "O"; empty means even
  Rs485Config Rs485;           // kernel RS-485 direction control (TIOCSRS485); off by default
  Rs485Ioctl Rs485Call;        // replaces ::ioctl for TIOCSRS485 / TIOCGRS485 (tests); empty: ::ioctl
};

// Bits on the wire per character: start + data + parity + stop.
int BitsPerCharacter(const SerialConfig& config);

}  // namespace rtu
