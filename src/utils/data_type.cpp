/*
 * Maps each DataType to its configured name and value size through one table whose rows follow the
 * enum's order. Turning a type into its name or size is a single array index, while parsing a name
 * scans the table.
 */
#include "utils/data_type.h"

#include <array>
#include <cstddef>

namespace utils {
namespace {

struct Entry {
  std::string_view name;
  DataType type;
  std::size_t size;  // bytes of a fixed-size value; 0 for BCD, HEX and String
};

// In enum order, so a type indexes its own entry.
constexpr std::array<Entry, 26> kNames{{
    {"Boolean", DataType::Boolean, 1},       {"Int8", DataType::Int8, 1},
    {"UInt8", DataType::UInt8, 1},           {"Int16BE", DataType::Int16BE, 2},
    {"Int16LE", DataType::Int16LE, 2},       {"UInt16BE", DataType::UInt16BE, 2},
    {"UInt16LE", DataType::UInt16LE, 2},     {"Int32BE", DataType::Int32BE, 4},
    {"Int32LE", DataType::Int32LE, 4},       {"Int32BE-", DataType::Int32BESwap, 4},
    {"Int32LE-", DataType::Int32LESwap, 4},  {"UInt32BE", DataType::UInt32BE, 4},
    {"UInt32LE", DataType::UInt32LE, 4},     {"UInt32BE-", DataType::UInt32BESwap, 4},
    {"UInt32LE-", DataType::UInt32LESwap, 4}, {"FloatBE", DataType::FloatBE, 4},
    {"FloatLE", DataType::FloatLE, 4},       {"FloatBE-", DataType::FloatBESwap, 4},
    {"FloatLE-", DataType::FloatLESwap, 4},  {"DoubleBE", DataType::DoubleBE, 8},
    {"DoubleLE", DataType::DoubleLE, 8},     {"DoubleBE-", DataType::DoubleBESwap, 8},
    {"DoubleLE-", DataType::DoubleLESwap, 8}, {"BCD", DataType::BCD, 0},
    {"HEX", DataType::HEX, 0},               {"String", DataType::String, 0},
}};

}  // namespace

// Linear, exact, case-sensitive scan over all 26 rows, so "int32be" or "Int32BE " with a trailing
// space yields nothing.
std::optional<DataType> ParseDataType(std::string_view name) {
  for (const auto& e : kNames) {
    if (e.name == name) return e.type;
  }
  return std::nullopt;
}

// Indexes by the enumerator's number, which works only because kNames follows enum order:
// Int32BESwap is enumerator 9, and row 9 is "Int32BE-". The argument must be a declared
// enumerator.
std::string_view DataTypeName(DataType t) { return kNames[static_cast<std::size_t>(t)].name; }

// Same indexing as DataTypeName: FloatLESwap gives 4, and String gives 0.
std::size_t ValueSize(DataType t) { return kNames[static_cast<std::size_t>(t)].size; }

}  // namespace utils
