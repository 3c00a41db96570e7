#pragma once
// What one start of the driver owns: the completed device and port tables, the connection pool,
// one worker per serial line of the port table, the cancellation signal that ends the start's
// reconnect watchdog, and the count of jobs posting runs, so that a teardown stops the workers
// only once no run can be posted any more, and closes no line under a running poll.

#include "services/device/completion.h"
#include "services/modbus/connection_pool.h"
#include "services/modbus/line_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace services {

class DriverStart {
 public:
  // Starts one line worker per path of the port table; `probeShare` is each line's share of time
  // for probes of offline devices (ProbeBudget).
  explicit DriverStart(CompletedDevices tables, int probeShare = ProbeBudget::kDefaultShare);
  // Stops the line workers.
  ~DriverStart();
  DriverStart(const DriverStart&) = delete;
  DriverStart& operator=(const DriverStart&) = delete;

  // Filled before the start is shared; read-only afterwards.
  const DeviceTable& Devices() const { return tables_.Devices; }
  const PortTable& Ports() const { return tables_.Ports; }
  ConnectionPool& Pool() { return pool_; }
  // The worker of the line at `path`, or null for a path outside the port table.
  LineWorker* Line(const std::string& path) const;
  // Stops every line worker (LineWorker::Stop): after Retire, before the lines are closed.
  void StopLines();

  // Fires the cancellation signal (idempotent).
  void Cancel();
  // Waits up to `period` for the signal; true when it has fired (also when both happen together).
  bool WaitCancelled(std::chrono::milliseconds period);

  // A poll job's claim on the start while it posts a run; empty once the start is retired.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(DriverStart* start) : start_(start) {}
    Lease(Lease&& other) noexcept : start_(std::exchange(other.start_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const { return start_ != nullptr; }

   private:
    DriverStart* start_ = nullptr;
  };
  Lease Acquire();
  // No new leases; waits until every lease has been returned (a job holds one only while posting).
  void Retire();

 private:
  CompletedDevices tables_;  // read-only
  ConnectionPool pool_;
  // Made in the constructor, never changed afterwards (the workers lock themselves).
  std::unordered_map<std::string, std::unique_ptr<LineWorker>> lines_;

  // Returns the lease counted by Acquire (and by a refused Acquire); wakes Retire at the last one.
  void returnLease();

  std::mutex mu_;
  std::condition_variable cv_;       // cancellation and the last lease's return, on mu_
  bool cancelled_ = false;           // guarded by mu_
  // Every poll job takes a lease, several lines' jobs at once: counted without the lock. Retire
  // sets kRetired in the same word, so an Acquire either counts itself before it (and is waited
  // for) or sees it (and is refused). The return that leaves kRetired alone says so under mu_:
  // after that it touches nothing of the start, which may then be destroyed.
  static constexpr std::size_t kRetired = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  std::atomic<std::size_t> leases_{0};  // leases out, plus kRetired once retired
  bool drained_ = false;                // guarded by mu_: the last lease came back after Retire
};

}  // namespace services
