#pragma once
// The Modbus RTU driver: polls every configured device on its own interval and executes write
// commands, over one connection per serial line.
//
// Locks: mu_ serialises Start, Reload and Run, and guards the current start (tables, pool,
// watchdog) and the job list. A command therefore never sees a start half-built, and a teardown
// never closes a line under a command. Poll jobs do not take mu_: a job holds a lease on its start
// while it posts a run to the line's worker; a teardown retires the start (no more posts), stops
// the line workers (waiting for the request in flight) and only then closes the lines.

#include "cron/scheduler.h"
#include "driver/app.h"
#include "driver/driver.h"
#include "driver/report_settings.h"
#include "models/device.h"
#include "services/device/completion.h"
#include "services/modbus/device_health.h"
#include "services/modbus/driver_start.h"
#include "services/modbus/poll_job.h"
#include "services/modbus/reconnect_watchdog.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace services {

class ModbusDriver final : public driver::Driver {
 public:
  struct Options {
    cron::Scheduler::Options scheduler;                      // clock and pool size of the scheduler
    std::chrono::milliseconds watchdogPeriod{30000};          // pause between reconnect passes
    std::function<LineDefaults()> lineDefaults;               // empty: the process settings driver.*
    std::function<HealthSettings()> health;                   // empty: the process settings driver.offline*
    std::function<driver::ReportSettings()> report;           // empty: the process settings driver.report...
    std::chrono::milliseconds stallLimit{10000};              // Alive: longest wait for the heartbeat
    std::function<bool()> writeVerify;                        // empty: the process setting driver.writeVerify
  };

  // The scheduler starts at once, with no jobs.
  explicit ModbusDriver(Options options);
  ~ModbusDriver() override;
  ModbusDriver(const ModbusDriver&) = delete;
  ModbusDriver& operator=(const ModbusDriver&) = delete;

  // Decodes the configuration document and applies it. A document that does not decode is
  // reported and leaves the running configuration as it is. A driver already started is torn down
  // first, as Reload does, so two starts never poll one line side by side.
  utils::Status Start(driver::App& app, std::string_view config) override;
  // Tears the current start down (jobs removed, watchdog ended, every line closed) and starts
  // with `config`; when that does not decode, the driver stays torn down.
  utils::Status Reload(driver::App& app, std::string_view config) override;
  // Executes one command body for device `nodeId`.
  utils::Result<json::Any> Run(driver::App& app, const std::string& nodeId, std::string_view command) override;
  // Stops the scheduler and the lines' workers: queued runs are dropped, a run whose last request
  // is in flight completes and publishes, and nothing is published after Stop returns (the runtime
  // then writes its spool out for the last time). Connections stay open: the process ends right
  // afterwards.
  utils::Status Stop(driver::App& app) override;
  utils::Result<json::Any> Debug(driver::App& app, std::string_view data) override;
  utils::Result<std::string> Schema(driver::App& app) override;
  // The scheduler runs a heartbeat job every second (on the wall clock only); alive while the last
  // beat is less than stallLimit old. False once Stop has stopped the scheduler.
  bool Alive() override;

  struct Stats {
    std::size_t jobs = 0;         // poll jobs of the current start
    int watchdogs = 0;            // reconnect watchdogs running
    std::size_t connections = 0;  // open lines in the pool
    cron::Scheduler::Stats scheduler;
    std::size_t pendingRuns = 0;  // poll runs queued or in progress on the lines
    std::uint64_t skippedRuns = 0;  // poll runs skipped because the device's previous run was going
  };
  Stats GetStats() const;

 private:
  // Applies decoded models: completion, lines, watchdog, jobs. Under mu_.
  void handler(driver::App& app, const std::vector<models::Model>& models);
  // Puts a device's poll job on the scheduler (logs and reports a schedule it refuses). Under mu_.
  void readCron(driver::App& app, std::shared_ptr<PollJob> job);
  // Removes the jobs, ends the watchdog, waits for poll runs in flight and closes every line.
  // Under mu_.
  void teardown(driver::App* app);
  LineDefaults lineDefaults() const;
  // Logs a setting it cannot use (and keeps its default).
  HealthSettings healthSettings(spdlog::logger& logger) const;
  // Report by exception, read at each start; values not understood are logged on `logger`.
  driver::ReportSettings reportSettings(spdlog::logger& logger) const;

  const Options options_;

  mutable std::mutex mu_;
  std::shared_ptr<DriverStart> current_;          // guarded by mu_; null before the first start
  bool started_ = false;                          // guarded by mu_: current_ not torn down
  std::vector<cron::EntryId> entryIds_;           // guarded by mu_
  std::unique_ptr<ReconnectWatchdog> watchdog_;   // guarded by mu_
  std::atomic<std::size_t> entryCount_{0};        // atomic: entryIds_.size(), read by poll runs
  std::atomic<int> watchdogs_{0};                 // atomic: running watchdogs
  RunCounts runs_;                                // atomics
  bool heartbeat_ = false;  // set in the constructor: the heartbeat job runs
  // atomic: steady-clock time of the scheduler's last heartbeat run
  std::atomic<std::chrono::steady_clock::rep> lastBeat_{std::chrono::steady_clock::now().time_since_epoch().count()};
  cron::Scheduler scheduler_;  // last: destroyed first, so no run outlives the members above
};

// A driver reading its line defaults from the process settings.
std::unique_ptr<ModbusDriver> NewModbusDriver();
std::unique_ptr<ModbusDriver> NewModbusDriver(ModbusDriver::Options options);

}  // namespace services
