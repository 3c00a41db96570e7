#pragma once
// A line's serial options as the port is opened with them: the configured ones with the defaults
// filled in and the configured parity word mapped to the port's letter.

#include "models/options.h"
#include "rtu/serial_config.h"

namespace services {

// 19200 baud, 8 data bits, 1 stop bit where 0; parity "none", "even" (or empty), "odd" become
// "N", "E", "O" (exact and case-sensitive); any other parity stays as it is and the port refuses it.
models::Options LineOptions(models::Options configured);

// The port settings of `options` (already through LineOptions); the device file is left to the
// caller (rtu::Handle::ForLine sets it from the line's address).
rtu::SerialConfig SerialConfigOf(const models::Options& options);

}  // namespace services
