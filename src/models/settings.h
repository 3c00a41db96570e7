#pragma once

#include "json/any.h"
#include "models/options.h"

#include <cstdint>
#include <string>

namespace models {

// Acquisition and serial-line settings of a model or a device. Zero / empty / false means absent;
// device completion substitutes the model's value, then the built-in default.
struct Settings {
  std::string DevPath;         // "devPath": serial device path; devices on one path share a line
  std::int64_t Address = 0;    // "address": Modbus slave address (low 8 bits are sent)
  std::int64_t Interval = 0;   // "interval": poll period, seconds
  std::int64_t Timeout = 0;    // "timeout": response time-out, seconds
  std::int64_t Sleep = 0;      // "sleep": pause before every request on the line, milliseconds
  std::int64_t Idle = 0;       // "idle": close the line after this many idle seconds
  std::int64_t Delay = 0;      // "delay": pause before a reconnect, milliseconds
  bool AutoAddr = false;       // "autoAddr": offsets are one-based; lowered by one before requests
  models::Options Options;     // "options"
  std::string Model;           // "Model": set by completion to the owning model's id
  json::Any Value;             // "value": carried, never read
  bool OverWrite = false;      // "overWrite": true uses the device's tags alone
  json::Any ModelValue;        // "ModelValue": carried, never read
};

}  // namespace models
