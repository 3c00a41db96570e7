#pragma once
// Address arithmetic on configured 64-bit offsets and lengths. A configuration may hold any
// integer, so sums saturate instead of overflowing.

#include <cstdint>
#include <limits>

namespace services {

inline std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

inline std::int64_t satSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// Last address covered by `length` items from `offset`.
inline std::int64_t lastAddress(std::int64_t offset, std::int64_t length) {
  return satSub(satAdd(offset, length), 1);
}

}  // namespace services
