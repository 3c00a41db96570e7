#pragma once
// "@every <duration>" schedules: runs on whole seconds, `Every` apart.

#include "cron/clock.h"
#include "utils/result.h"

#include <chrono>
#include <string_view>

namespace cron {

struct Schedule {
  std::chrono::seconds Every{1};  // at least one second

  // The first run after `t`: the whole second of `t` plus Every. Registration at 10.3 s with
  // Every 5 s runs first at 15 s, then 20 s, 25 s, ...
  TimePoint Next(TimePoint t) const;
  // The same due time on the monotonic clock: Next(wall) as far after `now` as it is after `wall`,
  // both read at the same moment. Instant::max() when Next gives TimePoint::max().
  Instant Next(Instant now, TimePoint wall) const;
};

// Parses "@every <duration>", the duration written as signed decimal numbers with units ("5s",
// "1m30s", "1.5h", "-2s"; units h, m, s, ms, us, ns). A duration below one second means every
// second; fractions of a second are dropped. Errors: a text that is no such schedule, or a duration
// that does not fit 64-bit nanoseconds.
utils::Result<Schedule> ParseSchedule(std::string_view text);

}  // namespace cron
