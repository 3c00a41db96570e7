#pragma once

#include <cstdint>
#include <string_view>

namespace utils {

// Number of 16-bit registers a value of data type `t` occupies: 2 for the 32-bit integer and
// float types, 4 for the double types, 1 for every other name, unknown names included.
std::int64_t TypeToQua(std::string_view t);

}  // namespace utils
