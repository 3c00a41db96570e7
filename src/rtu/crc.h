#pragma once

#include <cstdint>
#include <span>

namespace rtu {

// CRC-16/MODBUS (poly 0xA001 reflected, init 0xFFFF). On the wire the low byte goes first.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

}  // namespace rtu
