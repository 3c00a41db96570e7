#pragma once

#include "rtu/rs485.h"
#include "rtu/serial_config.h"
#include "utils/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace rtu {

// A serial device file in raw mode (termios), non-blocking, with every wait bounded by a deadline.
// Not synchronised: the owner serialises all calls.
//
// Error texts: a missed deadline contains "timeout"; end of stream (including the hang-up of a
// pseudo-terminal) is exactly "EOF"; other failures carry the operating system's text in lower
// case ("resource temporarily unavailable", "no such file or directory").
class SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Validates the settings, opens the device and applies them. Never sets ISTRIP, so all eight
  // bits of every byte arrive even with parity on. Closes a previously open descriptor first.
  // RS-485 mode on: a port that refuses it (no kernel RS-485 support: ENOTTY; settings its driver
  // does not take: EINVAL) does not open, with an error naming the port and the setting. RS-485
  // mode off: a port found in it is switched back.
  utils::Status Open(const SerialConfig& config);
  // Closes the descriptor; success when it is already closed.
  utils::Status Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor, for callers that run their own poll loop (the simulator); -1 when closed.
  int fd() const { return fd_; }
  // The RS-485 settings in effect as the port reads them back after Open; nullopt while RS-485
  // mode is off (or the port has not opened).
  const std::optional<Rs485Config>& Rs485() const { return rs485_; }

  // Writes all of `bytes` before `deadline`.
  utils::Status Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
  // Waits until input is readable or `deadline` passes, then reads up to `out.size()` bytes.
  utils::Result<std::size_t> ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline);
  // Discards input received but not read yet.
  void DropInput();
  // Watches the line until `deadline`, reading and dropping whatever arrives. True when it watched
  // to the end with nothing left unread; false (having slept until `deadline`) when the port is
  // closed, has hung up or fails, or `deadline` has already passed.
  bool DiscardUntil(Clock::time_point deadline);

 private:
  int fd_ = -1;
  std::optional<Rs485Config> rs485_;
};

// Whether a port could be set up with `config` (baud rate, character size, stop bits, parity), with
// the same error text Open gives; opens nothing.
utils::Status CheckSerialConfig(const SerialConfig& config);

// The operating system's text for `err`, first letter in lower case.
std::string ErrnoText(int err);

}  // namespace rtu
