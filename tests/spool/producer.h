#pragma once
// The outage tests' source of points: devices d0..d3 (or as many as asked) at 30 points/s each (or
// one every `every`), written on one thread at a poll's pace, each point with its own time. Records what it wrote once recording is on, and
// how long the longest hand-over took (what a poll would have waited).

#include "driver/point.h"
#include "spool/points.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spooltest {

class Producer {
 public:
  explicit Producer(std::function<void(const driver::Point&)> write, int devices = 4,
                    std::chrono::milliseconds every = std::chrono::milliseconds(33))
      : write_(std::move(write)), devices_(devices), every_(every) {
    thread_ = std::thread([this] { run(); });
  }
  ~Producer() { Stop(); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // From now on, what is written is recorded.
  void Record() { recording_ = true; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Count() const { return count_; }
  std::chrono::nanoseconds Longest() const { return std::chrono::nanoseconds(longestNs_.load()); }
  Times Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  void run() {
    const std::int64_t base = 1700000000000;
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; !stop_; ++i) {
      for (int d = 0; d < devices_; ++d) {
        const std::string device = "d" + std::to_string(d);
        const auto start = std::chrono::steady_clock::now();
        write_(MakePoint(device, base + i));
        const std::int64_t took = (std::chrono::steady_clock::now() - start).count();
        if (took > longestNs_) longestNs_ = took;
        if (!recording_) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        recorded_[device].push_back(base + i);
      }
      count_ += devices_;
      next += every_;
      std::this_thread::sleep_until(next);  // the poll's pace, not a wait for a condition
    }
  }

  const std::function<void(const driver::Point&)> write_;
  const int devices_;
  const std::chrono::milliseconds every_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::atomic<std::int64_t> longestNs_{0};  // written by the producing thread only
  std::mutex mutex_;  // guards recorded_
  Times recorded_;
  std::thread thread_;
};

}  // namespace spooltest
