#pragma once
// The reconnect watchdog of one driver start: every period it opens the lines of the start's port
// table that have no connection in the pool, until the start's cancellation signal fires. It only
// supplies lines that were never opened; an open line recovers inside its own handler.

#include "driver/app.h"
#include "services/modbus/driver_start.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace services {

class ReconnectWatchdog {
 public:
  // `alive` counts running watchdogs (for diagnostics); it must outlive the watchdog.
  ReconnectWatchdog(driver::App& app, std::shared_ptr<DriverStart> start, std::chrono::milliseconds period,
                    std::atomic<int>& alive);
  // Joins the task: fire the start's cancellation signal first, or this waits a whole period.
  ~ReconnectWatchdog();
  ReconnectWatchdog(const ReconnectWatchdog&) = delete;
  ReconnectWatchdog& operator=(const ReconnectWatchdog&) = delete;

 private:
  void run();

  driver::App& app_;
  const std::shared_ptr<DriverStart> start_;
  const std::chrono::milliseconds period_;
  std::atomic<int>& alive_;
  std::thread task_;
};

}  // namespace services
