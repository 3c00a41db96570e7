#pragma once
// Periodic jobs on whole seconds, run on a bounded set of threads.
//
// Time: due times and waits are on the monotonic clock; each due time is placed on a whole second
// of the wall clock as it reads when the time is set, so runs keep to its seconds, and a step of
// the wall clock (minutes or hours, either way) neither stalls them nor brings a burst.
//
// Threads: one timer thread while started, and the workers of the lanes. A job added with a lane
// key runs on that lane's single worker: the runs of all jobs of one lane queue behind each other
// without holding a thread each, and different lanes run in parallel. (The driver passes the serial
// device path, so 500 devices on 4 lines cost 4 workers, not 500 threads parked on line locks.)
// Jobs added without a key share a small pool. A lane's worker ends once no job uses the lane.
//
// A run that falls due while the previous run of the same job is still queued or running is
// skipped, not queued.

#include "cron/clock.h"
#include "cron/schedule.h"
#include "utils/result.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cron {

using EntryId = std::int64_t;
using Job = std::function<void()>;

class Scheduler {
 public:
  struct Options {
    std::size_t pool_threads = 2;  // workers shared by the jobs added without a lane key
    Clock* clock = nullptr;        // nullptr: the system's clocks; must outlive the scheduler
  };
  struct Stats {
    std::uint64_t started = 0;  // runs begun
    std::uint64_t finished = 0; // runs ended (the job may fall due again)
    std::uint64_t skipped = 0;  // runs dropped because the previous run was still going
    std::size_t entries = 0;    // jobs registered
    std::size_t pending = 0;    // jobs with a run queued or running
    std::size_t threads = 0;    // threads alive (timer and workers)
  };

  Scheduler();
  explicit Scheduler(Options options);
  // Stops, then waits for runs in progress and joins every thread.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `text` ("@every 5s"); the first run comes at the whole second `Every`
  // after the whole second of now. `lane` names the worker queue ("" = the shared pool).
  // `on_skip`, when given, is called once for each run skipped because the previous one was still
  // queued or running: on the timer thread, outside the scheduler's lock, possibly while that
  // previous run goes on. The error is ParseSchedule's.
  utils::Result<EntryId> Add(std::string_view text, Job job, std::string lane = {}, Job on_skip = {});
  // No further runs of the job; a queued run is dropped, a run in progress finishes. Never blocks
  // on a run. Unknown ids are ignored.
  void Remove(EntryId id);
  // Starts the timer (no-op when started). Due times are counted afresh from now.
  void Start();
  // No further runs of any job; queued runs are dropped, runs in progress finish (not awaited).
  void Stop();

  Stats GetStats() const;

 private:
  struct Entry;
  struct Lane;

  void timerLoop();
  void workerLoop(Lane* lane);
  // Queues a run of `entry`; false (and counted) when its previous run is still queued or running.
  bool dispatchLocked(const std::shared_ptr<Entry>& entry);
  Lane& laneLocked(const std::string& key);
  // Takes the lanes whose workers have all ended out of the table; the caller joins them unlocked.
  std::vector<std::unique_ptr<Lane>> reapLocked();
  static void join(std::vector<std::unique_ptr<Lane>>& lanes);

  const std::size_t pool_threads_;
  Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable timer_cv_;                        // waits of the timer thread, on mu_
  std::map<EntryId, std::shared_ptr<Entry>> entries_;       // guarded by mu_
  std::map<std::string, std::unique_ptr<Lane>> lanes_;      // guarded by mu_
  EntryId next_id_ = 1;                                     // guarded by mu_
  bool running_ = false;                                    // guarded by mu_
  bool shutdown_ = false;                                   // guarded by mu_
  std::uint64_t started_ = 0;                               // guarded by mu_
  std::uint64_t skipped_ = 0;                               // guarded by mu_
  std::uint64_t finished_ = 0;                              // guarded by mu_
  std::thread timer_;  // started and joined by Start/Stop, which the caller does not race
};

}  // namespace cron
