#include "utils/data_type.h"

#include <array>
#include <utility>

namespace utils {
namespace {

constexpr std::array<std::pair<std::string_view, DataType>, 26> kNames{{
    {"Boolean", DataType::Boolean},         {"Int8", DataType::Int8},
    {"UInt8", DataType::UInt8},             {"Int16BE", DataType::Int16BE},
    {"Int16LE", DataType::Int16LE},         {"UInt16BE", DataType::UInt16BE},
    {"UInt16LE", DataType::UInt16LE},       {"Int32BE", DataType::Int32BE},
    {"Int32LE", DataType::Int32LE},         {"Int32BE-", DataType::Int32BESwap},
    {"Int32LE-", DataType::Int32LESwap},    {"UInt32BE", DataType::UInt32BE},
    {"UInt32LE", DataType::UInt32LE},       {"UInt32BE-", DataType::UInt32BESwap},
    {"UInt32LE-", DataType::UInt32LESwap},  {"FloatBE", DataType::FloatBE},
    {"FloatLE", DataType::FloatLE},         {"FloatBE-", DataType::FloatBESwap},
    {"FloatLE-", DataType::FloatLESwap},    {"DoubleBE", DataType::DoubleBE},
    {"DoubleLE", DataType::DoubleLE},       {"DoubleBE-", DataType::DoubleBESwap},
    {"DoubleLE-", DataType::DoubleLESwap},  {"BCD", DataType::BCD},
    {"HEX", DataType::HEX},                 {"String", DataType::String},
}};

}  // namespace

std::optional<DataType> ParseDataType(std::string_view name) {
  for (const auto& [n, t] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

std::string_view DataTypeName(DataType t) { return kNames[static_cast<std::size_t>(t)].first; }

}  // namespace utils
