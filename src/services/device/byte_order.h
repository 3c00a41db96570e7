#pragma once
// Byte orders of the multi-byte data types. A table lists, for each byte of the value from the
// most significant one, the wire position (0 = first byte received) that holds it.

#include "utils/data_type.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace services {

inline constexpr std::size_t kOrder1[] = {0};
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

// The table of a fixed-size numeric type; empty for "Boolean", "BCD", "HEX" and "String".
inline std::span<const std::size_t> byteOrder(utils::DataType t) {
  using utils::DataType;
  switch (t) {
    case DataType::Int8:
    case DataType::UInt8:
      return kOrder1;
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

// True for the tables of the "-" types, whose registers are rearranged as a whole.
inline bool isSwapped32(std::span<const std::size_t> order) {
  return order.data() == kOrderBESwap4 || order.data() == kOrderLESwap4;
}
inline bool isSwapped64(std::span<const std::size_t> order) {
  return order.data() == kOrderBESwap8 || order.data() == kOrderLESwap8;
}

// Calls f(std::type_identity<V>{}) with V the C++ type a fixed-size numeric data type stands
// for (std::int16_t for "Int16LE", float for "FloatBE-", ...) and returns its result; nothing for
// "Boolean", "BCD", "HEX" and "String".
template <class F>
auto visitNumeric(utils::DataType t, F&& f)
    -> std::optional<std::invoke_result_t<F, std::type_identity<std::int8_t>>> {
  using utils::DataType;
  switch (t) {
    case DataType::Int8:
      return f(std::type_identity<std::int8_t>{});
    case DataType::UInt8:
      return f(std::type_identity<std::uint8_t>{});
    case DataType::Int16BE:
    case DataType::Int16LE:
      return f(std::type_identity<std::int16_t>{});
    case DataType::UInt16BE:
    case DataType::UInt16LE:
      return f(std::type_identity<std::uint16_t>{});
    case DataType::Int32BE:
    case DataType::Int32LE:
    case DataType::Int32BESwap:
    case DataType::Int32LESwap:
      return f(std::type_identity<std::int32_t>{});
    case DataType::UInt32BE:
    case DataType::UInt32LE:
    case DataType::UInt32BESwap:
    case DataType::UInt32LESwap:
      return f(std::type_identity<std::uint32_t>{});
    case DataType::FloatBE:
    case DataType::FloatLE:
    case DataType::FloatBESwap:
    case DataType::FloatLESwap:
      return f(std::type_identity<float>{});
    case DataType::DoubleBE:
    case DataType::DoubleLE:
    case DataType::DoubleBESwap:
    case DataType::DoubleLESwap:
      return f(std::type_identity<double>{});
    default:
      return std::nullopt;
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
