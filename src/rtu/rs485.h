#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <linux/serial.h>

namespace rtu {

// Kernel RS-485 direction control of a serial port (TIOCSRS485): the UART's driver raises or
// lowers RTS, which switches the transceiver between sending and receiving, around every frame,
// with the delays given. Exact at any baud rate, unlike switching it from user space.
struct Rs485Config {
  bool Enabled = false;
  // RTS level while sending and after sending (true: high). Unset: the kernel's own choice (high
  // while sending, low after), the structure then carrying neither flag; set, the two differ.
  std::optional<bool> RtsOnSend;
  std::optional<bool> RtsAfterSend;
  std::uint32_t DelayBeforeSendMs = 0;  // RTS switched this long before the first bit is sent
  std::uint32_t DelayAfterSendMs = 0;   // and back this long after the last one
  bool RxDuringTx = false;              // keep receiving while sending (the line's own echo)

  bool operator==(const Rs485Config&) const = default;
};

// Delays above this the kernel cuts down silently; the settings refuse them instead.
inline constexpr std::uint32_t kMaxRs485DelayMs = 100;

// The structure handed to TIOCSRS485 for `config`.
serial_rs485 KernelRs485(const Rs485Config& config);
// The settings a structure read back with TIOCGRS485 stands for; RTS levels always set.
Rs485Config FromKernel(const serial_rs485& rs);

// "{Enabled:true RtsOnSend:high RtsAfterSend:low DelayBeforeSend:0 DelayAfterSend:0
// RxDuringTx:false}", an unset level shown as "default".
std::string Rs485Text(const Rs485Config& config);

// The ioctl a serial port makes for TIOCSRS485 and TIOCGRS485 (::ioctl unless replaced): a seam
// through which tests see the structure passed, and answer it, without RS-485 hardware.
using Rs485Ioctl = std::function<int(int fd, unsigned long request, serial_rs485* rs)>;

}  // namespace rtu
