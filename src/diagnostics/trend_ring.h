#pragma once
// The last ten minutes of one numeric tag, for the status page's plots: a fixed ring of 60
// buckets of 10 s on the wall clock (the point's own time), each holding the least, greatest and
// last value of the samples that fell into it. 60 x (3 floats + a bucket number) = 960 bytes,
// allocated with the ring and never grown. Not thread-safe: the owner's lock guards it.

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

  TrendRing() { stamp_.fill(kEmpty); }

  // A sample taken at `unixMs`. A sample of another bucket than its slot holds starts the slot
  // over, whichever way: the slot's bucket is out of the window by then, or the wall clock was
  // stepped back and the new samples are the ones to show.
  void Add(std::int64_t unixMs, double value);

  Window Read(std::int64_t nowMs) const;

  // The bucket `unixMs` falls in (floor division: times before 1970 too).
  static std::int64_t BucketOf(std::int64_t unixMs);

 private:
  static constexpr std::int32_t kEmpty = INT32_MIN;

  std::array<std::int32_t, kBuckets> stamp_{};  // the bucket number held by each slot; kEmpty: none
  std::array<Bucket, kBuckets> value_{};
};

}  // namespace diagnostics
