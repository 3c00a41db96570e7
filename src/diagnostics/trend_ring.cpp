#include "diagnostics/trend_ring.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

namespace diagnostics {

// One ring per numeric tag of the gateway: its size is the page's memory.
static_assert(sizeof(TrendRing) <= 416);

std::int64_t TrendRing::BucketOf(std::int64_t unixMs) {
  const std::int64_t q = unixMs / kBucketMs;
  return unixMs % kBucketMs < 0 ? q - 1 : q;
}

namespace {

constexpr double kTop = 65535;  // the greatest code

// Values beyond this meet the scale clamped to it, so that a spread, its margins and base + 65535
// steps all stay finite. A float (what the page gets) cannot tell them apart: both are infinite.
constexpr double kLimit = DBL_MAX / 8;

// The slot of bucket `b`, for any sign of `b`.
std::size_t SlotOf(std::int64_t b) {
  const std::int64_t r = b % TrendRing::kBuckets;
  return static_cast<std::size_t>(r < 0 ? r + TrendRing::kBuckets : r);
}

std::uint64_t BitOf(std::int64_t b) { return std::uint64_t{1} << SlotOf(b); }

// Codes at or below, at or above, and nearest a position on the scale, within the codes there are.
// Positions are never negative here, so truncation is the floor.
std::uint16_t Below(double at) { return static_cast<std::uint16_t>(std::clamp(at, 0.0, kTop)); }
std::uint16_t Above(double at) {
  at = std::clamp(at, 0.0, kTop);
  const auto c = static_cast<std::uint16_t>(at);
  return static_cast<std::uint16_t>(c < at ? c + 1 : c);
}
std::uint16_t Nearest(double at) { return static_cast<std::uint16_t>(std::clamp(at, 0.0, kTop) + 0.5); }

// Where values fall on a scale, in steps from its base (outside 0..65535: the scale cannot hold
// them). One division makes it, a multiplication each position after: the step is a power of two
// no smaller than DBL_MIN, so its inverse is exact and finite. A step of 0 holds its base only.
class Positions {
 public:
  Positions(double base, double step) : base_(base), inverse_(step != 0 ? 1 / step : 0) {}
  double operator()(double v) const {
    if (inverse_ == 0) return v == base_ ? 0 : -1;
    return (v - base_) * inverse_;
  }

 private:
  double base_;
  double inverse_;
};

// `v` as the page gets it; beyond a float's range, infinite (a plain conversion is undefined there).
float ToFloat(double v) {
  if (v > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (v < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace

TrendRing::Scale TrendRing::Scale::Spanning(double lo, double hi) {
  if (lo == hi) return {lo, 0};
  const double spread = hi - lo;  // finite: both are within kLimit
  const double margin = spread / 2;
  // The base is rounded down to a multiple of the step, which may cost one step of the 65535:
  // the margins and the spread must fit in the 65534 left. The step is the smallest power of two
  // that does it, and never below DBL_MIN (where the spread itself is some 1e-303): its inverse is
  // then finite.
  const double need = std::max((spread + 2 * margin) / (kTop - 1), DBL_MIN);
  int exp = 0;
  const double fraction = std::frexp(need, &exp);  // need = fraction * 2^exp, fraction in [0.5, 1)
  const double step = std::ldexp(1.0, fraction == 0.5 ? exp - 1 : exp);
  return {std::floor((lo - margin) / step) * step, step};
}

void TrendRing::Add(std::int64_t unixMs, double value) {
  if (!std::isfinite(value)) return;  // shaping drops these before they come here; nothing to plot
  const std::int64_t b = BucketOf(unixMs);
  // Bucket numbers of these times fit 32 bits for some 680 years either side of 1970; a sample
  // beyond that (a broken clock) is not kept rather than aliased onto another bucket.
  if (b <= kNone || b > INT32_MAX) return;
  if (b == stamp_) {  // another sample of the bucket being filled: most of them
    newestMin_ = std::min(newestMin_, value);
    newestMax_ = std::max(newestMax_, value);
    newestLast_ = value;
    return;
  }
  if (stamp_ != kNone && b < stamp_ && b > stamp_ - kBuckets) {  // late, but within the window
    Store(b, value, value, value);
    return;
  }
  if (stamp_ == kNone || b < stamp_ || b >= stamp_ + kBuckets) {
    held_ = 0;  // the first sample, or a whole window away from the newest: start over
  } else {
    // The window moves on: the slots of the buckets that leave it are free (the new bucket's among
    // them), and the bucket filled so far joins the coded ones.
    for (std::int64_t gone = stamp_ + 1; gone <= b; ++gone) held_ &= ~BitOf(gone);
    const std::int64_t done = stamp_;
    stamp_ = static_cast<std::int32_t>(b);
    if (b >= review_) Rescale(newestMin_, newestMax_, /*finerOnly=*/true);
    Store(done, newestMin_, newestMax_, newestLast_);
  }
  stamp_ = static_cast<std::int32_t>(b);
  newestMin_ = newestMax_ = newestLast_ = value;
}

void TrendRing::Store(std::int64_t bucket, double lo, double hi, double last) {
  lo = std::clamp(lo, -kLimit, kLimit);
  hi = std::clamp(hi, -kLimit, kLimit);
  last = std::clamp(last, -kLimit, kLimit);
  Positions at(scale_.base, scale_.step);
  // With no bucket held the scale is made from this one alone, not kept from an older window.
  if (held_ == 0 || !(at(lo) >= 0 && at(lo) <= kTop && at(hi) >= 0 && at(hi) <= kTop)) {
    Rescale(lo, hi, /*finerOnly=*/false);
    at = Positions(scale_.base, scale_.step);
  }
  const Codes c{Below(at(lo)), Above(at(hi)), Nearest(at(last))};
  const std::uint64_t bit = BitOf(bucket);
  Codes& slot = codes_[SlotOf(bucket)];
  if ((held_ & bit) == 0) {
    slot = c;
    held_ |= bit;
    return;
  }
  slot.min = std::min(slot.min, c.min);
  slot.max = std::max(slot.max, c.max);
  slot.last = c.last;
}

void TrendRing::Rescale(double lo, double hi, bool finerOnly) {
  for (std::uint64_t m = held_; m != 0; m &= m - 1) {
    const Codes& c = codes_[static_cast<std::size_t>(std::countr_zero(m))];
    lo = std::min(lo, scale_.Value(c.min));
    hi = std::max(hi, scale_.Value(c.max));
  }
  // Every bucket that shapes the new scale has left the window a window from now.
  review_ = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{stamp_} + kBuckets, INT32_MAX));
  const Scale next = Scale::Spanning(std::clamp(lo, -kLimit, kLimit), std::clamp(hi, -kLimit, kLimit));
  if (finerOnly && !(next.step < scale_.step)) return;
  const Positions at(next.base, next.step);
  for (std::uint64_t m = held_; m != 0; m &= m - 1) {
    Codes& c = codes_[static_cast<std::size_t>(std::countr_zero(m))];
    c = Codes{Below(at(scale_.Value(c.min))), Above(at(scale_.Value(c.max))), Nearest(at(scale_.Value(c.last)))};
  }
  scale_ = next;
}

TrendRing::Window TrendRing::Read(std::int64_t nowMs) const {
  Window out;
  if (stamp_ == kNone) return out;
  const std::int64_t newest = BucketOf(nowMs);
  for (int k = 0; k < kBuckets; ++k) {
    const std::int64_t b = newest - (kBuckets - 1) + k;
    auto& bucket = out[static_cast<std::size_t>(k)];
    if (b == stamp_) {
      bucket = Bucket{ToFloat(newestMin_), ToFloat(newestMax_), ToFloat(newestLast_)};
    } else if (b < stamp_ && b > stamp_ - kBuckets && (held_ & BitOf(b)) != 0) {
      const Codes& c = codes_[SlotOf(b)];
      bucket = Bucket{ToFloat(scale_.Value(c.min)), ToFloat(scale_.Value(c.max)), ToFloat(scale_.Value(c.last))};
    }
  }
  return out;
}

}  // namespace diagnostics
