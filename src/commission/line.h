#pragma once
// A line opened for one commissioning command: the driver's own master on a serial device (RTU,
// or ASCII with --ascii), on a serial device server (rtu+tcp://HOST:PORT, ascii+tcp://HOST:PORT)
// or on a Modbus TCP slave (tcp://HOST:PORT), with the settings given on the command line.

#include "commission/options.h"
#include "rtu/client.h"
#include "rtu/handle.h"
#include "rtu/line_address.h"
#include "utils/result.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace commission {

struct LineSettings {
  std::string path;          // as typed
  rtu::LineAddress address;  // `path` read by CheckLine
  // Serial lines only.
  int baud = 19200;
  std::string parity = "E";
  int dataBits = 8;
  int stopBits = 1;
  bool ascii = false;  // Modbus ASCII instead of RTU
  std::chrono::milliseconds timeout{1000};
  std::FILE* trace = nullptr;  // frames sent and received, one line each; null: none
};

// Reads `settings.path` into `settings.address`. A usage error for a malformed TCP address, and
// for a TCP line when `serialOption` (the first serial-only option typed, e.g. "--baud"; empty:
// none) is not empty: a TCP line has no baud rate or parity to set, and ignoring one that was
// typed would hide a wrong line.
utils::Status CheckLine(LineSettings& settings, std::string_view serialOption);

// Whether `option` sets something of a serial line only (--baud, --parity, --data-bits,
// --stop-bits, --ascii).
bool IsSerialOption(std::string_view option);

// Takes a line option without a value (--ascii) into `settings`; false for any other word.
// `serialOption` keeps the first serial-only option typed, as for the others.
bool TakeLineFlag(std::string_view option, LineSettings& settings, std::string& serialOption);

// Opens the line. Failure: "创建modbus连接失败,<cause>", as the driver reports it.
utils::Result<std::unique_ptr<rtu::Client>> OpenLine(const LineSettings& settings);

// Sends the read `want` to the client's current slave; the data bytes of the answer.
utils::Result<rtu::Client::Bytes> SendRead(rtu::Client& client, const ReadSpec& want);

}  // namespace commission
