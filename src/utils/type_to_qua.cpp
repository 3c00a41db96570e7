#include "utils/type_to_qua.h"

#include "utils/data_type.h"

namespace utils {

std::int64_t TypeToQua(std::string_view t) {
  const auto type = ParseDataType(t);
  // Values narrower than a register still take one; so do the sized-by-tag types and unknowns.
  const auto registers = type ? static_cast<std::int64_t>(ValueSize(*type) / 2) : 0;
  return registers > 1 ? registers : 1;
}

}  // namespace utils
