#pragma once
// A line opened for one commissioning command: the driver's own RTU master on a serial device,
// with the settings given on the command line.

#include "commission/options.h"
#include "rtu/client.h"
#include "rtu/handle.h"
#include "utils/result.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace commission {

struct LineSettings {
  std::string path;
  int baud = 19200;
  std::string parity = "E";
  int dataBits = 8;
  int stopBits = 1;
  std::chrono::milliseconds timeout{1000};
  std::FILE* trace = nullptr;  // frames sent and received, one line each; null: none
};

// Opens the line. Failure: "创建modbus连接失败,<cause>", as the driver reports it.
utils::Result<std::unique_ptr<rtu::Client>> OpenLine(const LineSettings& settings);

// Sends the read `want` to the client's current slave; the data bytes of the answer.
utils::Result<rtu::Client::Bytes> SendRead(rtu::Client& client, const ReadSpec& want);

}  // namespace commission
