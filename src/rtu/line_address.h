#pragma once

#include "utils/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace rtu {

// Where a line is, read from a device's serial path:
//   "rtu+tcp://HOST:PORT"  RTU frames over TCP (a serial device server),
//   "ascii+tcp://HOST:PORT" Modbus ASCII frames over TCP (a serial device server on an ASCII bus),
//   "tcp://HOST:PORT"      Modbus TCP (MBAP header, no CRC),
//   anything else          a serial device file, the path as it is (RTU, or ASCII by the
//                          line's options).
// IPv6 hosts are written in brackets: "tcp://[::1]:502".
enum class LineKind { kSerial, kRtuOverTcp, kAsciiOverTcp, kModbusTcp };

struct LineAddress {
  LineKind Kind = LineKind::kSerial;
  std::string Path;        // kSerial: the device file
  std::string Host;        // TCP: name or address, without brackets
  std::uint16_t Port = 0;  // TCP: 1-65535

  bool IsTcp() const { return Kind != LineKind::kSerial; }
};

// The line's transport as the status page and logs name it: "serial", "rtu+tcp", "ascii+tcp" or
// "tcp".
std::string_view TransportName(LineKind kind);

// Fails only for a TCP address without a host or a port 1-65535, or with anything after the port.
utils::Result<LineAddress> ParseLineAddress(std::string_view address);

// "HOST:PORT", an IPv6 host in brackets.
std::string HostPort(const std::string& host, std::uint16_t port);

}  // namespace rtu
