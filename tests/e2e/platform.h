#pragma once
// The platform side of a driver run in the e2e tests: platform-stub serving a driver configuration
// (REST and control channel), and the driver's etc/config.yaml pointing at it and at the broker.
// The including test defines MRD_PLATFORM_STUB.

#include "support/process.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace e2e {

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// Starts platform-stub on a free port, serving `driverConfig`, in `work`; `port` receives its port.
// Returns once it listens (an empty process when it did not in time).
inline testsupport::Process StartPlatform(const testsupport::TempDir& work, const std::string& driverConfig, int& port) {
  WriteFile(work.file("config.json"), driverConfig);
  port = testsupport::free_port();
  testsupport::Process stub({MRD_PLATFORM_STUB, "--port", std::to_string(port), "--config", work.file("config.json")},
                            {.output_file = work.file("stub.log")});
  const bool up = testsupport::wait_until(
      [&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; },
      std::chrono::seconds(10));
  return up ? std::move(stub) : testsupport::Process();
}

// The driver's settings file in `work`: platform at `platformPort`, broker at `brokerPort`, log level
// `level`; `mqttExtra` adds lines to the mqtt section (two-space indented).
inline void WriteDriverSettings(const testsupport::TempDir& work, int platformPort, int brokerPort,
                                const std::string& level, const std::string& mqttExtra = "") {
  std::filesystem::create_directories(work.file("etc"));
  WriteFile(work.file("etc/config.yaml"), "host: 127.0.0.1\nport: " + std::to_string(platformPort) +
                                              "\ncredentials:\n  ak: ak\n  sk: sk\ndriver:\n  id: drv\n  name: modbus\n"
                                              "log:\n  level: " + level + "\nmqtt:\n" + mqttExtra +
                                              "  host: 127.0.0.1\n  port: " + std::to_string(brokerPort) + "\n");
}

}  // namespace e2e
