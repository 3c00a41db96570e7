#pragma once
// The poll job of one device. The scheduler calls Run at every due time; Run decides, from the
// device's health, between a full poll, a probe or nothing, and posts a PollRun to the device's
// line. A probe goes only when the line's probe budget grants it. A run that falls due while the
// device's previous run is still going is skipped (counted, and logged at warn at most once a
// minute), unless that run is a probe: a probe's wait is no missed poll, and its due times count
// for nothing.

#include "diagnostics/counters.h"
#include "driver/app.h"
#include "driver/report_filter.h"
#include "driver/tag.h"
#include "json/text_out.h"
#include "models/device.h"
#include "services/client/modbus_handler.h"
#include "services/device/read_plan.h"
#include "services/modbus/device_health.h"
#include "services/modbus/driver_start.h"
#include "services/modbus/poll_plan.h"
#include "services/modbus/read_result.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace services {

// Publishes a read result as one point stamped now; a result without Id or tags is refused by
// WritePoints ("数据有空值"). With `report`, the device's filter decides what is published.
utils::Status writePoint(driver::App& app, ReadResult result, const PreparedTags& prepared,
                         driver::ReportFilter* report = nullptr);

// A read result in its plain form for log texts: {Id:... DeviceConfig:{Tags:[...] Commands:[]
// Settings:{Model:...}}}, the tags with their values. The models::Device form prints the same
// for a device record whose tags carry their values.
void appendPlainReadResult(json::TextOut out, const ReadResult& result);
void appendPlainReadResult(json::TextOut out, const models::Device& result);
std::string plainReadResult(const ReadResult& result);
std::string plainReadResult(const models::Device& result);

// The messages of a poll's two kinds of debug records, written in place (App::LogDebugText):
//   one per answered request  读取资产返回值: area=3,offset=0,quantity=2: [0 100 0 101]
//   one for the whole result  读取数据,返回值: <plainReadResult>
void writeResponseMessage(json::TextOut out, std::int64_t area, std::uint16_t offset, std::uint16_t quantity,
                          std::span<const std::uint8_t> response);
void writeReadResultMessage(json::TextOut out, const ReadResult& result);
void writeReadResultMessage(json::TextOut out, const models::Device& result);

// Runs of the driver's jobs that are queued or in progress on a line, and runs skipped.
struct RunCounts {
  std::atomic<std::size_t> pending{0};   // atomic
  std::atomic<std::uint64_t> skipped{0};  // atomic
};

class PollJob : public std::enable_shared_from_this<PollJob> {
 public:
  // `device` is a record of `start`'s device table, of which the job reads only its id and
  // settings, which stay unchanged while the job holds the start; `plan` is the poll plan of its
  // tags (the record need not keep them), shared with every device of the same tag list.
  // `entryCount` is the driver's count of registered jobs, shown in the run's debug line; `runs`
  // the driver's run counts. `report`: with "change", the job's points pass a report filter of
  // its own, made fresh with the job (so each start's first point is full).
  PollJob(driver::App& app, std::shared_ptr<DriverStart> start, const models::Device& device, std::string schedule,
          const std::atomic<std::size_t>& entryCount, RunCounts& runs, const HealthSettings& health,
          std::shared_ptr<const PollPlan> plan, const driver::ReportSettings& report = {});

  // One due time. Never throws; every failure is logged.
  void Run();

  driver::App& App() const { return app_; }
  const models::Device& Device() const { return device_; }
  const std::string& Schedule() const { return schedule_; }
  // The read requests of every full run, planned once.
  const std::vector<ReadGroup>& Plan() const { return plan_->Reads(); }
  const PreparedTags& Prepared() const { return plan_->Prepared(); }
  DeviceHealth& Health() { return health_; }
  // The report filter; null when every poll publishes all its values. Used by one run at a time.
  driver::ReportFilter* Report() { return report_.get(); }
  diagnostics::Counters& LineCounters() const { return line_counters_; }
  diagnostics::Counters& DeviceCounters() const { return device_counters_; }
  // How long a probe would wait for its answer: the setting when it is below the line's time-out,
  // else the line's; the line's probe budget caps it (ProbeBudget::Longest).
  std::chrono::milliseconds ProbeWait() const { return probe_wait_; }
  // The read group a probe asks for: the last one the device answered (the first before any).
  std::size_t ProbeGroup() const;
  // Read group `group` (an index into Plan()) was answered. Called by the line's worker.
  void Answered(std::size_t group);
  std::int64_t OfflineAfter() const { return offline_after_; }
  // The poll interval (at least one second).
  std::chrono::seconds Interval() const;

  // Called once by each run as it ends.
  void RunEnded();
  // A due time passed over, by Run (the previous run is still queued or going) or by the
  // scheduler (the previous call of Run had not ended yet): counted, and warned of at most once a
  // minute. Safe from any thread.
  void Skipped();

 private:

  driver::App& app_;
  const std::shared_ptr<DriverStart> start_;
  const models::Device& device_;  // in start_'s device table
  const std::string schedule_;
  const std::atomic<std::size_t>& entryCount_;
  RunCounts& runs_;
  const std::shared_ptr<const PollPlan> plan_;
  diagnostics::Counters& line_counters_;
  diagnostics::Counters& device_counters_;
  const std::chrono::milliseconds probe_wait_;
  const std::int64_t offline_after_;
  DeviceHealth health_;
  // Used by the job's runs, one at a time: running_ orders them.
  const std::unique_ptr<driver::ReportFilter> report_;
  std::atomic<bool> running_{false};  // atomic: a run is queued or in progress
  std::atomic<bool> probing_{false};  // atomic: that run is a probe
  std::atomic<std::size_t> probe_group_{0};  // atomic: see ProbeGroup
  // atomic: steady-clock time of the last skip warning (0: none yet); Run and the scheduler's
  // timer thread both report skips.
  std::atomic<std::chrono::steady_clock::rep> last_skip_warning_{0};
};

}  // namespace services
