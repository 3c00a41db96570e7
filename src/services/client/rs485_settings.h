#pragma once

#include "models/options.h"
#include "rtu/rs485.h"
#include "utils/result.h"

namespace services {

// The RS-485 settings of a serial line. Each member comes from the line's options ("rs485"),
// else from `defaults` (the settings file's rs485.* keys), else the built-in default: off, the
// kernel's RTS levels (high while sending, low after), no delays, no receiving while sending.
// RS-485 mode is on when "rs485" says "enabled": true, or, when it says nothing of it, with
// "rtscts": true (then with the defaults, as before there were settings) or rs485.enabled.
//
// Only settings that are switched on are checked: levels "high" or "low" and not the same for
// both (the transceiver would never switch), delays 0-100 ms. The error names the setting.
utils::Result<rtu::Rs485Config> LineRs485(const models::Options& options, const models::Rs485Options& defaults);

}  // namespace services
