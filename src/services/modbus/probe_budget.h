#pragma once
// The line time that probes of offline devices may take. Every window of a minute of the line's
// time holds at most `share` percent of probing, all of the line's offline devices together: a
// probe is granted only when its longest wait still fits in the window that ends with it, and no
// probe waits longer than 95 % of the share of a window (5.7 s at 10 %), so that a single probe
// never costs its neighbours more than the share of the minute it falls in. (The 5 % spare: a
// probe starts just after its neighbours' runs of a whole second, and one that ends a little
// before their next due time, rather than just after it, costs each of them one poll less.)
//
// Pure state, no I/O and no clock: the poll jobs ask for a probe at their due times (Grant) and
// the line's worker reports when the probe's request ran (Ran), or the run that carried it ends
// without it (Release). Safe from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace services {

class ProbeBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr int kDefaultShare = 10;

  // `sharePercent` is clamped to 1..100.
  explicit ProbeBudget(int sharePercent = kDefaultShare);
  ProbeBudget(const ProbeBudget&) = delete;
  ProbeBudget& operator=(const ProbeBudget&) = delete;

  // The longest a probe may wait for its answer: 95 % of the share of one window.
  std::chrono::milliseconds Longest() const { return longest_; }
  int SharePercent() const { return share_; }

  // A probe that may wait up to `wait` (capped to Longest()), to start about `now`: granted when
  // the probing of every window it would fall in stays within the share, counting granted probes
  // that have not run yet at their full wait. The ticket names the grant for Ran and Release.
  struct Ticket {
    std::uint64_t id = 0;
    std::chrono::milliseconds wait{0};  // the probe's time-out: min(wait, Longest())
  };
  std::optional<Ticket> Grant(Clock::time_point now, std::chrono::milliseconds wait);
  // The probe's request held the line from `start` to `end`: its grant becomes that span.
  void Ran(const Ticket& ticket, Clock::time_point start, Clock::time_point end);
  // The run carrying the probe ended without making its request: the grant is given back.
  void Release(const Ticket& ticket);

 private:
  struct Span {
    std::uint64_t id = 0;  // 0 once the probe ran
    Clock::time_point start;
    Clock::time_point end;
  };
  // Probe time inside (from, to]; callers hold mu_.
  Clock::duration usedBetween(Clock::time_point from, Clock::time_point to) const;
  // Drops spans that ended before the window that ends at `now`; callers hold mu_.
  void prune(Clock::time_point now);

  const int share_;
  const std::chrono::milliseconds budget_;   // share_ of kWindow
  const std::chrono::milliseconds longest_;  // the longest single probe: 95 % of budget_
  mutable std::mutex mu_;
  std::deque<Span> spans_;   // guarded by mu_: granted (id != 0) and ran (id == 0), by start
  std::uint64_t next_id_ = 1;  // guarded by mu_
};

}  // namespace services
