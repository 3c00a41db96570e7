#pragma once
// The last ten minutes of one numeric tag, for the status page's plots: a fixed ring of 60
// buckets of 10 s on the wall clock (the point's own time), each holding the least, greatest and
// last value of the samples that fell into it.
//
// A gateway keeps one ring per numeric tag whether or not anyone ever opens the page, so the ring
// is compact: 416 bytes, allocated with it and never grown.
// - The bucket being filled (the newest one written) is held exact, as doubles: it takes every
//   sample of a poll, and its last value is the figure the page shows beside each plot.
// - The buckets before it are 16-bit codes of a scale the ring shares (a base and a step), 6 bytes
//   a bucket, with one bucket number for the whole ring and a mask of the slots that hold a bucket
//   of the window, in place of a number per slot.
// - The step is a power of two and the base a multiple of it: a constant value comes back exact,
//   integers and binary fractions of a narrow range too, and re-expressing a least or greatest in a
//   coarser scale (multiples of the finer one) rounds it no further than the coarser step alone would.
// - A bucket's least comes back at most one step low, its greatest at most one step high, its last
//   within half a step; a step is at most 1/16000 of the spread of the values held when the scale
//   was made. A value outside the scale makes it again, from the buckets in the window and the new
//   ones, with half their spread to spare each side, so a steadily growing counter is re-scaled
//   every few minutes, not on every bucket. A scale is reviewed when every bucket that shaped it has
//   left the window, and made finer if they no longer need it as coarse (a spike gone by).
//
// Not thread-safe: the owner's lock guards it.

#include <array>
#include <cstdint>
#include <optional>

namespace diagnostics {

class TrendRing {
 public:
  static constexpr int kBuckets = 60;
  static constexpr std::int64_t kBucketMs = 10'000;

  struct Bucket {
    float min = 0;
    float max = 0;
    float last = 0;
  };
  // Buckets of the window ending with the one that holds `nowMs`, oldest first; empty where no
  // sample fell (or the sample is older than the window, or later than `nowMs`'s bucket).
  using Window = std::array<std::optional<Bucket>, kBuckets>;

  // A sample taken at `unixMs`; a non-finite one is ignored. A sample of a bucket a whole window
  // before the newest starts the ring over: the wall clock was stepped back and the new samples are
  // the ones to show (a device's points come in time order, nothing else brings one). So does one
  // a whole window after it, every bucket kept having left the window by then.
  void Add(std::int64_t unixMs, double value);

  Window Read(std::int64_t nowMs) const;

  // The bucket `unixMs` falls in (floor division: times before 1970 too).
  static std::int64_t BucketOf(std::int64_t unixMs);

 private:
  // Code c stands for base + c * step; with a step of 0, every code stands for base.
  struct Scale {
    double base = 0;
    double step = 0;

    double Value(std::uint16_t code) const { return base + code * step; }
    // The finest scale holding lo..hi with half the spread to spare each side.
    static Scale Spanning(double lo, double hi);
  };
  struct Codes {
    std::uint16_t min;
    std::uint16_t max;
    std::uint16_t last;
  };
  static constexpr std::int32_t kNone = INT32_MIN;

  // Puts a bucket's values into the codes of `bucket`'s slot (merged with those it holds already),
  // making the scale again first when it cannot hold them.
  void Store(std::int64_t bucket, double lo, double hi, double last);
  // Makes the scale anew from the buckets held and lo..hi, and re-expresses the held buckets in it;
  // with `finerOnly`, only when the new scale's step is finer.
  void Rescale(double lo, double hi, bool finerOnly);

  Scale scale_;
  // The bucket being filled (number stamp_) in full; newestLast_ is the newest sample itself.
  double newestMin_ = 0;
  double newestMax_ = 0;
  double newestLast_ = 0;
  std::uint64_t held_ = 0;      // bit i: slot i holds a bucket of the window before stamp_
  std::int32_t stamp_ = kNone;  // the newest bucket written; kNone: none yet
  std::int32_t review_ = 0;     // the bucket at which the scale is reviewed
  std::array<Codes, kBuckets> codes_{};
};

}  // namespace diagnostics
