#pragma once
// Decoding the driver configuration document and command bodies under the JSON record rules
// (json/reader.h). On error nothing is returned but the reader's error text.

#include "json/reader.h"
#include "models/command.h"
#include "models/device.h"
#include "utils/result.h"

#include <string_view>
#include <vector>

namespace models {

// The whole document: a JSON array of models; "[]" and "null" give no models.
utils::Result<std::vector<Model>> DecodeModels(std::string_view document);

// One command body (a JSON object).
utils::Result<Command> DecodeCommand(std::string_view body);

// The record readers, for documents that embed these records.
const json::ObjectReader<Rs485Options>& Rs485Reader();
const json::ObjectReader<Options>& OptionsReader();
const json::ObjectReader<Settings>& SettingsReader();
const json::ObjectReader<Tag>& TagReader();
const json::ObjectReader<Op>& OpReader();
const json::ObjectReader<Command>& CommandReader();
const json::ObjectReader<DeviceConfig>& DeviceConfigReader();
const json::ObjectReader<Device>& DeviceReader();
const json::ObjectReader<Model>& ModelReader();

}  // namespace models
