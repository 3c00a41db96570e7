#pragma once
// Byte orders of the multi-byte data types. A table lists, for each byte of the value from the
// most significant one, the wire position (0 = first byte received) that holds it.

#include "utils/data_type.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace services {

inline constexpr std::size_t kOrderBE2[] = {0, 1};
inline constexpr std::size_t kOrderLE2[] = {1, 0};
inline constexpr std::size_t kOrderBE4[] = {0, 1, 2, 3};
inline constexpr std::size_t kOrderLE4[] = {3, 2, 1, 0};
inline constexpr std::size_t kOrderBESwap4[] = {2, 3, 0, 1};  // registers reversed
inline constexpr std::size_t kOrderLESwap4[] = {1, 0, 3, 2};  // each register low byte first
inline constexpr std::size_t kOrderBE8[] = {0, 1, 2, 3, 4, 5, 6, 7};
inline constexpr std::size_t kOrderLE8[] = {7, 6, 5, 4, 3, 2, 1, 0};
inline constexpr std::size_t kOrderBESwap8[] = {6, 7, 4, 5, 2, 3, 0, 1};
inline constexpr std::size_t kOrderLESwap8[] = {1, 0, 3, 2, 5, 4, 7, 6};

// The table of a 16-, 32- or 64-bit type; empty for the other types.
inline std::span<const std::size_t> byteOrder(utils::DataType t) {
  using utils::DataType;
  switch (t) {
    case DataType::Int16BE:
    case DataType::UInt16BE:
      return kOrderBE2;
    case DataType::Int16LE:
    case DataType::UInt16LE:
      return kOrderLE2;
    case DataType::Int32BE:
    case DataType::UInt32BE:
    case DataType::FloatBE:
      return kOrderBE4;
    case DataType::Int32LE:
    case DataType::UInt32LE:
    case DataType::FloatLE:
      return kOrderLE4;
    case DataType::Int32BESwap:
    case DataType::UInt32BESwap:
    case DataType::FloatBESwap:
      return kOrderBESwap4;
    case DataType::Int32LESwap:
    case DataType::UInt32LESwap:
    case DataType::FloatLESwap:
      return kOrderLESwap4;
    case DataType::DoubleBE:
      return kOrderBE8;
    case DataType::DoubleLE:
      return kOrderLE8;
    case DataType::DoubleBESwap:
      return kOrderBESwap8;
    case DataType::DoubleLESwap:
      return kOrderLESwap8;
    default:
      return {};
  }
}

// The value whose bytes lie on the wire at `wire` in `order`.
inline std::uint64_t gatherBytes(const std::uint8_t* wire, std::span<const std::size_t> order) {
  std::uint64_t v = 0;
  for (std::size_t pos : order) v = (v << 8) | wire[pos];
  return v;
}

// Lays the low order.size() bytes of `v` out on the wire at `wire` in `order`.
inline void scatterBytes(std::uint64_t v, std::span<const std::size_t> order, std::uint8_t* wire) {
  const std::size_t n = order.size();
  for (std::size_t k = 0; k < n; ++k) {
    wire[order[k]] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - k)));
  }
}

}  // namespace services
