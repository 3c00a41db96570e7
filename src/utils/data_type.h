#pragma once
// The data type names of tags and write operations, resolved once into a tag so that hot loops
// switch on a number instead of comparing names.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace utils {

enum class DataType : std::uint8_t {
  Boolean,
  Int8,
  UInt8,
  Int16BE,
  Int16LE,
  UInt16BE,
  UInt16LE,
  Int32BE,
  Int32LE,
  Int32BESwap,  // "Int32BE-"
  Int32LESwap,  // "Int32LE-"
  UInt32BE,
  UInt32LE,
  UInt32BESwap,
  UInt32LESwap,
  FloatBE,
  FloatLE,
  FloatBESwap,
  FloatLESwap,
  DoubleBE,
  DoubleLE,
  DoubleBESwap,
  DoubleLESwap,
  BCD,
  HEX,
  String,
};

// The type named exactly (case-sensitive) by `name`, or nothing for an unknown name.
std::optional<DataType> ParseDataType(std::string_view name);

// The configured name of a type ("Int32BE-" for Int32BESwap).
std::string_view DataTypeName(DataType t);

// Bytes of a value of a fixed-size type (1, 2, 4 or 8); 0 for "BCD", "HEX" and "String", whose
// size is the tag's.
std::size_t ValueSize(DataType t);

}  // namespace utils
