#pragma once
// One run of a device's poll as a resumable operation: Next() names the next read request,
// OnResponse() takes its outcome (logs it, decodes it, updates the counters and the device's
// health), and Finish() publishes the point. The line's worker makes the requests, so the runs of
// all devices on a line are in progress together and take turns request by request. No I/O here.

#include "driver/app.h"
#include "models/device.h"
#include "services/client/modbus_handler.h"
#include "services/modbus/probe_budget.h"
#include "services/modbus/read_result.h"
#include "utils/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace services {

class PollJob;

// One read request of a run.
struct ReadStep {
  std::uint8_t SlaveId = 0;
  std::int64_t Area = 0;
  std::uint16_t Offset = 0;
  std::uint16_t Quantity = 0;
  std::optional<std::chrono::milliseconds> Timeout;  // set for a probe: replaces the line's
};

// A probe its line's budget granted: the run tells the budget when the probe's request ran, or
// gives the grant back when it never did.
struct ProbeGrant {
  ProbeBudget* budget = nullptr;  // the line's, which outlives the line's runs
  ProbeBudget::Ticket ticket;
};

class PollRun {
 public:
  // With `probe`, an offline device's probe: first the read group the device last answered
  // (PollJob::ProbeGroup), waiting at most the grant's time-out; when that is answered the device
  // is back and the run goes on with the other groups as a full poll.
  PollRun(std::shared_ptr<PollJob> job, std::shared_ptr<ModbusHandler> handler,
          std::optional<ProbeGrant> probe = std::nullopt);
  // Tells the job its run has ended (published, cut short or dropped), and gives back a probe
  // grant whose request was never made.
  ~PollRun();
  PollRun(const PollRun&) = delete;
  PollRun& operator=(const PollRun&) = delete;

  // The next request, or nullopt when the run has no more to ask.
  std::optional<ReadStep> Next() const;
  // The outcome of the request Next() named, and how long the line spent on it.
  void OnResponse(const utils::Result<ModbusHandler::Bytes>& response, std::chrono::nanoseconds took);
  // Logs and publishes the point of a run that has no more requests. A probe that went
  // unanswered publishes nothing.
  void Finish();

  ModbusHandler& Handler() { return *handler_; }
  // The runtime the run logs and publishes through.
  driver::App& App();

  // While true, the line serves other runs first: a probe still waiting for its request, within
  // one poll interval of being posted. A probe that could wait out its time-out right when its
  // neighbours' runs fall due would make them miss their next due time; once it has waited an
  // interval it goes in turn, so a busy line never starves it.
  bool Yields(std::chrono::steady_clock::time_point now) const { return probe_ && step_ == 0 && now < yield_until_; }
  // When the run was made (posted to its line).
  std::chrono::steady_clock::time_point Posted() const { return posted_; }

 private:
  const std::shared_ptr<PollJob> job_;
  const std::shared_ptr<ModbusHandler> handler_;
  const std::optional<ProbeGrant> grant_;
  const bool probe_;
  const std::chrono::steady_clock::time_point posted_;
  const std::chrono::steady_clock::time_point yield_until_;
  // The plan's index of the run's `step`-th request: a probe's group first, then the others in
  // plan order.
  std::size_t groupAt(std::size_t step) const;

  std::size_t first_ = 0;    // the group a probe asks first; 0 for a poll
  std::size_t step_ = 0;     // requests made so far
  // A probe of another group than the first decodes its tags ahead of the groups before it in the
  // plan: how many tags the probe gave, and how many those earlier groups, so that Finish puts
  // them back in plan order.
  std::size_t probe_tags_ = 0;
  std::size_t before_tags_ = 0;
  bool stopped_ = false;     // no further requests: the device went offline, or its probe failed
  bool answered_ = false;    // a request of this run was answered
  bool probed_ = false;      // the probe's request was made (its span told to the budget)
  ReadResult result_;        // the decoded tags so far
};

}  // namespace services
