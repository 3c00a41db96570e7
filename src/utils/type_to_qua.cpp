#include "utils/type_to_qua.h"

#include "utils/data_type.h"

namespace utils {

std::int64_t TypeToQua(std::string_view t) {
  const auto type = ParseDataType(t);
  if (!type) return 1;
  switch (*type) {
    case DataType::Int32BE:
    case DataType::Int32LE:
    case DataType::Int32BESwap:
    case DataType::Int32LESwap:
    case DataType::UInt32BE:
    case DataType::UInt32LE:
    case DataType::UInt32BESwap:
    case DataType::UInt32LESwap:
    case DataType::FloatBE:
    case DataType::FloatLE:
    case DataType::FloatBESwap:
    case DataType::FloatLESwap:
      return 2;
    case DataType::DoubleBE:
    case DataType::DoubleLE:
    case DataType::DoubleBESwap:
    case DataType::DoubleLESwap:
      return 4;
    default:
      return 1;
  }
}

}  // namespace utils
