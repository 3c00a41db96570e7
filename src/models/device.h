#pragma once

#include "models/command.h"
#include "models/settings.h"
#include "models/tag.h"

#include <string>
#include <vector>

namespace models {

// Tags, commands and settings of a model (defaults) or of a device (its own).
struct DeviceConfig {
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  models::Settings Settings;      // "settings"
};

// One device (asset) on a serial line.
struct Device {
  std::string Id;              // "id": device table key, point id, platform log uid
  models::DeviceConfig DeviceConfig;  // "device"
};

// A device template with its devices.
struct Model {
  std::string Id;                // "id"
  models::DeviceConfig DeviceConfig;  // "device": defaults for the devices
  std::vector<Device> Devices;   // "devices"
};

}  // namespace models
