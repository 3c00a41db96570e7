#pragma once
// Device completion: every device of the configuration document filled in from its model, and the
// settings of every serial line derived from the devices on it.

#include "models/device.h"
#include "models/tag.h"
#include "services/client/conn_config.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace services {

// Line settings from the process settings, used where a device gives none. A value not above 0
// stands for the built-in default shown.
struct LineDefaults {
  std::int64_t Timeout = 10;  // seconds
  std::int64_t Idle = 30;     // seconds
  std::int64_t Sleep = 1;     // milliseconds
  std::int64_t Delay = 1;     // milliseconds
  bool FrameTrace = true;     // every frame sent and received on standard output
  std::int64_t AsciiCharTimeout = 1000;  // Modbus ASCII lines: longest pause inside an answer, ms
  models::Rs485Options Rs485{};          // serial lines: RS-485 members a line leaves out
};

using DeviceTable = std::unordered_map<std::string, models::Device>;  // by device Id
using PortTable = std::unordered_map<std::string, ConnConfig>;        // by serial device path

struct CompletedDevices {
  DeviceTable Devices;
  PortTable Ports;
};

// Completes every device of every model, in document order: empty settings from the model, then
// the built-in defaults; the tag list merged with or replaced by the model's; the model's commands
// copied when the device has none; tag lengths derived from the data type; offsets lowered by one
// under the model's automatic addressing. A later device with the same Id replaces an earlier
// one; the first device naming a serial path decides that line's settings. Never fails.
// `taking`, when given, sees each completed device before it goes into the table and may take
// parts of it away (its tags): a start of many devices then never holds every device's own copy
// of its model's tags at once.
CompletedDevices completeDevices(const std::vector<models::Model>& models, const LineDefaults& defaults,
                                 const std::function<void(models::Device&)>& taking = {});

// The line settings a completed device's Settings would give its line: the device's Timeout, Idle,
// Sleep and Delay when above 0, else the defaults'. Only the first device naming a line decides.
ConnConfig lineConfigOf(const models::Settings& settings, const LineDefaults& defaults);

// Model and device tags merged by ID: a device tag keeps its own fields and takes the model
// tag's Fixed, Mod, TagValue and Range where its own is empty; model tags without a device tag
// are added. One tag per distinct ID, in no particular order.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& modelTags,
                                   const std::vector<models::Tag>& deviceTags);

}  // namespace services
