#include "services/modbus/line_worker.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace services {
namespace {

constexpr std::chrono::milliseconds kProbeGrace{100};

}  // namespace

LineWorker::LineWorker(std::string path, int probeShare)
    : path_(std::move(path)), probes_(probeShare), thread_([this] { loop(); }) {}

LineWorker::~LineWorker() { Stop(); }

bool LineWorker::Post(std::unique_ptr<PollRun> run) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;  // `run` ends here, after the lock is released
    queue_.push_back(std::move(run));
  }
  // Outside the lock: the woken worker does not stop at once on the lock still held here.
  cv_.notify_one();
  return true;
}

void LineWorker::Stop() {
  BeginStop();
  if (thread_.joinable()) thread_.join();
}

void LineWorker::BeginStop() {
  std::deque<std::unique_ptr<PollRun>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  dropped.clear();
}

void LineWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    // The front run, unless it is a probe that lets the runs behind it go first (PollRun::Yields).
    const auto now = std::chrono::steady_clock::now();
    auto pick = std::find_if(queue_.begin(), queue_.end(), [&](const auto& r) { return !r->Yields(now); });
    if (pick == queue_.end()) {
      // Only probes: the runs falling due in the same second are posted by other threads a moment
      // later; give them kProbeGrace to arrive, so that a probe never starts just ahead of them.
      const auto start = queue_.front()->Posted() + kProbeGrace;
      if (now < start) {
        cv_.wait_until(lock, start);
        continue;
      }
      pick = queue_.begin();
    }
    std::unique_ptr<PollRun> run = std::move(*pick);
    queue_.erase(pick);
    lock.unlock();

    // What one answer makes the run publish (its log record; after the last request also the
    // point and the result's record) leaves in one write: the batch ends before the next request.
    std::optional<driver::PublishBatch> batch;
    if (auto step = run->Next()) {
      const auto began = std::chrono::steady_clock::now();
      auto response = run->Handler().Read(step->SlaveId, step->Area, step->Offset, step->Quantity, step->Timeout);
      batch.emplace(run->App());
      run->OnResponse(response, std::chrono::steady_clock::now() - began);
    }
    if (!run->Next()) {
      // All its requests are made: published even when a stop began meanwhile.
      if (!batch) batch.emplace(run->App());
      run->Finish();
      batch.reset();
      run.reset();
      lock.lock();
      continue;
    }
    batch.reset();
    lock.lock();
    if (stopping_) {
      lock.unlock();
      run.reset();  // cut short by the stop: not published
      lock.lock();
      continue;
    }
    queue_.push_back(std::move(run));
  }
}

}  // namespace services
