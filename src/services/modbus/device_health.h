#pragma once
// The health of one polled device: online while it answers, offline after a run of failed
// requests, and then probed at a back-off instead of polled. Pure state, no I/O and no clock:
// the poll job reports each due time (OnDue) and each request's outcome (OnRequest).

#include "diagnostics/counters.h"
#include "utils/result.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace services {

struct HealthSettings {
  std::int64_t OfflineAfter = 3;                  // failed requests in a row; 0 or less: never offline
  std::chrono::seconds ProbeMax{60};              // longest pause between two probes
  // A probe's response time-out; 0: the line's own (a probe waits as long as a poll would). A value
  // at or above the line's time-out is the line's.
  std::chrono::milliseconds ProbeTimeout{0};
  // The percentage of each line's time that the probes of its offline devices may take together
  // (ProbeBudget), 1 to 100.
  int ProbeShare = 10;
};

// driver.offlineProbeShare: a whole percentage from 1 to 100 ("10", " 25 ", "5%"); none otherwise.
std::optional<int> ParseProbeShare(std::string_view text);

// What a request's outcome says about its device. An answer, also a Modbus exception, says it is
// there; a time-out, a garbled or cut answer or a port failure that it is silent or its line broken.
// A request refused before anything went on the bus (an area that names no function, a quantity
// out of range) says nothing about the device: its health stays as it was.
enum class Evidence { kAnswered, kSilent, kNone };
Evidence EvidenceOf(const utils::Error& failure);

class DeviceHealth {
 public:
  // `interval` is the device's poll interval (below one second counts as one).
  DeviceHealth(const HealthSettings& settings, std::chrono::seconds interval);

  enum class Due {
    kPoll,   // a full poll run
    kProbe,  // one probe request (a read group the device answered before) with the probe time-out
    kWait,   // offline and its next probe is not due yet: nothing
  };
  // Called at every due time of the device's schedule, but not while the device's previous run
  // (a probe too) is still queued or going: the pause before the next probe starts when the
  // probe ends. An offline device is first probed at the due time after it went offline, then
  // after 2, 4, 8... intervals, at most ProbeMax apart. kProbe says only that the pause is over:
  // the probe goes once its line grants it (ProbeGranted); until then it is due at every due time.
  Due OnDue();
  // The probe OnDue asked for is on its way: should it fail, the next one comes twice as far away.
  void ProbeGranted();

  enum class Change { kNone, kWentOffline, kCameBack };
  // The outcome of one request that reached the bus: `answered` as EvidenceOf tells (kAnswered
  // true, kSilent false); requests with no evidence are not reported.
  Change OnRequest(bool answered);
  // A request failed without reaching the device: its port could not be opened or broke at once.
  // That cost the line no time-out and says nothing about the device, so while offline the next
  // probe comes at the next due time instead of further out: the device is polled again on the
  // first due time after its port returns.
  void ProbeAtNextDue();

  diagnostics::Health State() const;
  // Failed requests in a row so far.
  std::int64_t FailuresInARow() const;

 private:
  const std::int64_t offline_after_;
  const std::int64_t max_backoff_;  // in due times

  mutable std::mutex mu_;  // OnDue runs on the scheduler, OnRequest on the line's worker
  diagnostics::Health state_ = diagnostics::Health::kUnknown;  // guarded by mu_
  std::int64_t failures_ = 0;                                  // guarded by mu_
  std::int64_t backoff_ = 1;                                   // guarded by mu_: due times between probes
  std::int64_t wait_ = 0;                                      // guarded by mu_: due times until the next probe is due
};

}  // namespace services
