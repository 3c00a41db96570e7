#pragma once
// The poll job of one device: each run finds the line's connection, reads the device's registers
// in the planned groups, decodes them and publishes one point.

#include "diagnostics/counters.h"
#include "driver/app.h"
#include "driver/tag.h"
#include "models/device.h"
#include "services/client/modbus_handler.h"
#include "services/modbus/driver_start.h"
#include "utils/result.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace services {

// A device's tags in their publishing form, prepared once per start, by tag ID.
using PreparedTags = std::unordered_map<std::string, std::shared_ptr<const driver::PreparedTag>>;
PreparedTags prepareTags(const models::Device& device);

// Where a poll's requests are counted; either may be null.
struct PollCounters {
  diagnostics::Counters* line = nullptr;
  diagnostics::Counters* device = nullptr;
};

// Reads the device's tags group by group. The result holds the decoded tags of the groups that
// succeeded, and the device's Id and Model once one has; failed groups are logged and cost only
// their own tags. With `start`, stops before the next request once that start is retired.
models::Device read(driver::App& app, ModbusHandler& handler, const models::Device& device,
                    const PollCounters& counters = {}, const DriverStart* start = nullptr);

// Publishes a read result as one point stamped now; a result without Id or tags is refused by
// WritePoints ("数据有空值").
utils::Status writePoint(driver::App& app, models::Device result, const PreparedTags& prepared);

// A read result in its plain form for log texts: {Id:... DeviceConfig:{Tags:[...] ...}}.
std::string plainReadResult(const models::Device& result);

class PollJob {
 public:
  // `device` is a record of `start`'s device table, which stays unchanged while the job holds the
  // start: the job's snapshot of its device without a second copy. `entryCount` is the driver's
  // count of registered jobs, shown in the run's debug line.
  PollJob(driver::App& app, std::shared_ptr<DriverStart> start, const models::Device& device, std::string schedule,
          const std::atomic<std::size_t>& entryCount);

  // One run. Never throws; every failure is logged.
  void Run();

 private:
  driver::App& app_;
  const std::shared_ptr<DriverStart> start_;
  const models::Device& device_;  // in start_'s device table
  const std::string schedule_;
  const std::atomic<std::size_t>& entryCount_;
  const PreparedTags prepared_;
  const PollCounters counters_;
};

}  // namespace services
