#include "cron/scheduler.h"

#include <algorithm>
#include <utility>

namespace cron {

struct Scheduler::Entry {
  EntryId id = 0;
  Schedule schedule;
  Job job;
  Job on_skip;  // called on the timer thread, outside mu_, for each run skipped while busy
  std::string lane;
  Instant next;          // guarded by mu_: the next due time, on the monotonic clock
  bool busy = false;     // guarded by mu_: a run is queued or running
  bool removed = false;  // guarded by mu_
};

struct Scheduler::Lane {
  std::string key;
  bool shared = false;                         // the pool of key-less jobs; never closes
  std::deque<std::shared_ptr<Entry>> queue;    // guarded by mu_
  std::size_t refs = 0;                        // guarded by mu_: entries using the lane
  std::size_t exited = 0;                      // guarded by mu_: workers that have returned
  bool closing = false;                        // guarded by mu_: no entries left, end when idle
  std::condition_variable cv;                  // waits of the workers, on mu_
  std::vector<std::thread> workers;            // written under mu_ at creation, joined by reapers
};

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options options)
    : pool_threads_(std::max<std::size_t>(1, options.pool_threads)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()) {}

Scheduler::~Scheduler() {
  Stop();
  std::vector<std::unique_ptr<Lane>> lanes;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    for (auto& [key, lane] : lanes_) {
      lane->cv.notify_all();
      lanes.push_back(std::move(lane));
    }
    lanes_.clear();
  }
  join(lanes);
}

utils::Result<EntryId> Scheduler::Add(std::string_view text, Job job, std::string lane, Job on_skip) {
  utils::Result<Schedule> schedule = ParseSchedule(text);
  if (!schedule) return utils::Err(schedule.error());
  auto entry = std::make_shared<Entry>();
  entry->schedule = *schedule;
  entry->job = std::move(job);
  entry->on_skip = std::move(on_skip);
  entry->lane = std::move(lane);
  std::vector<std::unique_ptr<Lane>> dead;
  EntryId id = 0;
  {
    std::lock_guard lock(mu_);
    dead = reapLocked();
    id = next_id_++;
    entry->id = id;
    const TimePoint wall = clock_.Now();  // read first: see timerLoop
    entry->next = entry->schedule.Next(clock_.Monotonic(), wall);
    Lane& l = laneLocked(entry->lane);
    ++l.refs;
    l.closing = false;
    entries_.emplace(id, std::move(entry));
    timer_cv_.notify_all();
  }
  join(dead);
  return id;
}

void Scheduler::Remove(EntryId id) {
  std::vector<std::unique_ptr<Lane>> dead;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      it->second->removed = true;
      auto lane = lanes_.find(it->second->lane);
      if (lane != lanes_.end() && --lane->second->refs == 0 && !lane->second->shared) {
        lane->second->closing = true;
        lane->second->cv.notify_all();
      }
      entries_.erase(it);
    }
    dead = reapLocked();
  }
  join(dead);
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_ || shutdown_) return;
  running_ = true;
  const TimePoint wall = clock_.Now();  // read first: see timerLoop
  const Instant now = clock_.Monotonic();
  for (auto& [id, entry] : entries_) entry->next = entry->schedule.Next(now, wall);
  timer_ = std::thread([this] { timerLoop(); });
}

void Scheduler::Stop() {
  std::thread timer;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    for (auto& [key, lane] : lanes_) {
      for (auto& entry : lane->queue) entry->busy = false;
      lane->queue.clear();
    }
    timer_cv_.notify_all();
    timer = std::move(timer_);
  }
  if (timer.joinable()) timer.join();
}

Scheduler::Stats Scheduler::GetStats() const {
  std::lock_guard lock(mu_);
  Stats stats;
  stats.started = started_;
  stats.skipped = skipped_;
  stats.finished = finished_;
  stats.entries = entries_.size();
  for (const auto& [id, entry] : entries_) stats.pending += entry->busy ? 1 : 0;
  stats.threads = running_ ? 1 : 0;
  for (const auto& [key, lane] : lanes_) stats.threads += lane->workers.size() - lane->exited;
  return stats;
}

void Scheduler::timerLoop() {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<Entry>> skipped;
  while (running_ && !shutdown_) {
    // Due times are monotonic: a step of the wall clock neither holds runs back nor brings a
    // burst of them. Each next due time is placed on a whole second of the wall clock as it reads
    // now, so runs follow its seconds across a step. The wall clock is read first: a due time
    // then falls at or just after its whole second, never a hair before it, which would make the
    // next due time that same second again.
    const TimePoint wall = clock_.Now();
    const Instant now = clock_.Monotonic();
    // Bounded waits: the wake-up is re-planned at least hourly even with no entries.
    Instant earliest = now + std::chrono::hours(1);
    for (auto& [id, entry] : entries_) {
      if (entry->next <= now) {
        if (!dispatchLocked(entry) && entry->on_skip) skipped.push_back(entry);
        entry->next = entry->schedule.Next(now, wall);
      }
      earliest = std::min(earliest, entry->next);
    }
    if (!skipped.empty()) {
      // The jobs hear of their skipped runs outside the lock, then the due times are looked at
      // afresh (the calls may have taken a while).
      lock.unlock();
      for (const auto& entry : skipped) entry->on_skip();
      skipped.clear();
      lock.lock();
      continue;
    }
    clock_.WaitUntil(lock, timer_cv_, earliest);
  }
}

bool Scheduler::dispatchLocked(const std::shared_ptr<Entry>& entry) {
  if (entry->busy) {
    ++skipped_;
    return false;
  }
  entry->busy = true;
  Lane& lane = laneLocked(entry->lane);
  lane.queue.push_back(entry);
  lane.cv.notify_one();
  return true;
}

Scheduler::Lane& Scheduler::laneLocked(const std::string& key) {
  auto it = lanes_.find(key);
  if (it != lanes_.end()) return *it->second;
  auto lane = std::make_unique<Lane>();
  lane->key = key;
  lane->shared = key.empty();
  Lane* raw = lane.get();
  const std::size_t workers = lane->shared ? pool_threads_ : 1;
  for (std::size_t i = 0; i < workers; ++i) raw->workers.emplace_back([this, raw] { workerLoop(raw); });
  lanes_.emplace(key, std::move(lane));
  return *raw;
}

void Scheduler::workerLoop(Lane* lane) {
  std::unique_lock lock(mu_);
  for (;;) {
    lane->cv.wait(lock, [&] { return shutdown_ || !lane->queue.empty() || lane->closing; });
    if (shutdown_) break;
    if (lane->queue.empty()) {
      if (lane->closing) break;
      continue;
    }
    std::shared_ptr<Entry> entry = std::move(lane->queue.front());
    lane->queue.pop_front();
    if (entry->removed || !running_) {
      entry->busy = false;
      continue;
    }
    ++started_;
    lock.unlock();
    try {
      entry->job();
    } catch (...) {
      // A job reports its own failures; an escaped exception must not end the worker.
    }
    lock.lock();
    entry->busy = false;
    ++finished_;
  }
  ++lane->exited;
}

std::vector<std::unique_ptr<Scheduler::Lane>> Scheduler::reapLocked() {
  std::vector<std::unique_ptr<Lane>> dead;
  for (auto it = lanes_.begin(); it != lanes_.end();) {
    Lane& lane = *it->second;
    if (lane.closing && lane.refs == 0 && lane.exited == lane.workers.size()) {
      dead.push_back(std::move(it->second));
      it = lanes_.erase(it);
    } else {
      ++it;
    }
  }
  return dead;
}

void Scheduler::join(std::vector<std::unique_ptr<Lane>>& lanes) {
  for (auto& lane : lanes) {
    for (std::thread& t : lane->workers) {
      if (t.joinable()) t.join();
    }
  }
  lanes.clear();
}

}  // namespace cron
