#include "diagnostics/trend_ring.h"

#include <algorithm>

namespace diagnostics {

std::int64_t TrendRing::BucketOf(std::int64_t unixMs) {
  const std::int64_t q = unixMs / kBucketMs;
  return unixMs % kBucketMs < 0 ? q - 1 : q;
}

namespace {

// The slot of bucket `b`, for any sign of `b`.
std::size_t SlotOf(std::int64_t b) {
  const std::int64_t r = b % TrendRing::kBuckets;
  return static_cast<std::size_t>(r < 0 ? r + TrendRing::kBuckets : r);
}

}  // namespace

void TrendRing::Add(std::int64_t unixMs, double value) {
  const std::int64_t b = BucketOf(unixMs);
  // Bucket numbers of these times fit 32 bits for some 680 years either side of 1970; a stamp
  // beyond that (a broken clock) is not kept rather than aliased onto another bucket.
  if (b <= kEmpty || b > INT32_MAX) return;
  const auto stamp = static_cast<std::int32_t>(b);
  const std::size_t i = SlotOf(b);
  const auto v = static_cast<float>(value);
  if (stamp_[i] != stamp) {
    stamp_[i] = stamp;
    value_[i] = Bucket{v, v, v};
    return;
  }
  Bucket& bucket = value_[i];
  bucket.min = std::min(bucket.min, v);
  bucket.max = std::max(bucket.max, v);
  bucket.last = v;
}

TrendRing::Window TrendRing::Read(std::int64_t nowMs) const {
  Window out;
  const std::int64_t newest = BucketOf(nowMs);
  for (int k = 0; k < kBuckets; ++k) {
    const std::int64_t b = newest - (kBuckets - 1) + k;
    const std::size_t i = SlotOf(b);
    if (stamp_[i] != kEmpty && stamp_[i] == b) out[static_cast<std::size_t>(k)] = value_[i];
  }
  return out;
}

}  // namespace diagnostics
