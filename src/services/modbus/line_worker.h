#pragma once
// The worker of one serial line: one thread serving the poll runs of every device on the line,
// one request at a time, round robin. It takes the run at the front of its queue, makes that run's
// next request, hands the answer back, and puts the run at the back while it has more requests;
// a run with no more is finished (its point published) on the spot. So a device whose requests
// wait out long time-outs delays each other device by one request, never by a whole run. A probe
// of an offline device lets the other runs go first for up to one interval (PollRun::Yields).
//
// Commands do not queue here: they take the line's ModbusHandler lock per request, the same
// first-come-first-served lock each of the worker's requests takes, so a command waits for at most
// the request in flight.
//
// The line's time for probes of offline devices is budgeted (ProbeBudget): the poll jobs ask it
// before they post a probe.
//
// The queue holds at most one run per device (a device's job posts no run while its previous one
// is queued or going), so it is bounded by the devices on the line.

#include "services/modbus/poll_run.h"
#include "services/modbus/probe_budget.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace services {

class LineWorker {
 public:
  // `probeShare`: the percentage of the line's time that probes may take (ProbeBudget).
  explicit LineWorker(std::string path, int probeShare = ProbeBudget::kDefaultShare);
  // Stops (see Stop).
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Queues `run` at the back; false (and `run` destroyed) once the worker is stopping.
  bool Post(std::unique_ptr<PollRun> run);
  // No further runs: queued runs are dropped unpublished; the request in flight completes, and its
  // run is published when that was its last request. Returns once the thread has ended.
  // Idempotent; must not be called from the worker's own thread.
  void Stop();
  // Stop's first half: refuses new runs and drops the queued ones, without waiting (so that
  // several lines wind down together).
  void BeginStop();

  const std::string& Path() const { return path_; }
  ProbeBudget& Probes() { return probes_; }

 private:
  void loop();

  const std::string path_;
  ProbeBudget probes_;  // locks itself
  std::mutex mu_;
  std::condition_variable cv_;                    // a run queued, or stopping; on mu_
  std::deque<std::unique_ptr<PollRun>> queue_;    // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  std::thread thread_;                            // started last; joined by Stop
};

}  // namespace services
