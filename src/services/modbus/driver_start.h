#pragma once
// What one start of the driver owns: the completed device and port tables, the connection pool,
// the cancellation signal that ends the start's reconnect watchdog, and the count of poll runs
// using the pool, so that a teardown closes no line under a running poll.

#include "services/device/completion.h"
#include "services/modbus/connection_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace services {

class DriverStart {
 public:
  explicit DriverStart(CompletedDevices tables) : tables_(std::move(tables)) {}
  DriverStart(const DriverStart&) = delete;
  DriverStart& operator=(const DriverStart&) = delete;

  // Filled before the start is shared; read-only afterwards.
  const DeviceTable& Devices() const { return tables_.Devices; }
  const PortTable& Ports() const { return tables_.Ports; }
  ConnectionPool& Pool() { return pool_; }

  // Fires the cancellation signal (idempotent).
  void Cancel();
  // Waits up to `period` for the signal; true when it has fired (also when both happen together).
  bool WaitCancelled(std::chrono::milliseconds period);

  // A poll run's claim on the pool; empty once the start is retired.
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
  // True once Retire has begun: a run stops before its next request.
  bool Retired() const { return retired_.load(std::memory_order_acquire); }
  // No new leases; waits until every lease has been returned. Runs check Retired() between
  // requests, so this waits for at most one request per line (each has its time-out).
  void Retire();

 private:
  const CompletedDevices tables_;
  ConnectionPool pool_;

  std::mutex mu_;
  std::condition_variable cv_;       // cancellation and lease returns, on mu_
  bool cancelled_ = false;           // guarded by mu_
  std::size_t leases_ = 0;           // guarded by mu_
  std::atomic<bool> retired_{false};  // written under mu_, read without it
};

}  // namespace services
