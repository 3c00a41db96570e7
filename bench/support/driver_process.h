#pragma once
// The driver process as the driver-process benches run it: a platform stub serving a configuration
// document, a working folder with etc/config.yaml naming the stub, and the driver started in it.
//
//   benchutil::DriverProcess driver(MRD_DRIVER, MRD_PLATFORM_STUB, document,
//                                   "driver:\n  id: bench\n  name: modbus\nmqtt:\n  host: ...\n");
//   if (!driver.ok()) { std::cerr << driver.error(); ... }

#include "support/process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace benchutil {

class DriverProcess {
 public:
  // `settings`: the settings file's lines after the platform's address and credentials. With
  // `diagnostics`, the listener is on (pprof) at a free port.
  DriverProcess(const std::string& driverPath, const std::string& stubPath, const std::string& document,
                const std::string& settings, bool diagnostics = false) {
    using namespace std::chrono_literals;
    testsupport::write_file(work_.file("config.json"), document);
    const int stubPort = testsupport::free_port();
    stub_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{stubPath, "--port", std::to_string(stubPort), "--config", work_.file("config.json")},
        testsupport::child_options("", work_.file("stub.log")));
    if (!testsupport::wait_until(
            [&] { return testsupport::read_file(work_.file("stub.log")).find("listening") != std::string::npos; }, 10s)) {
      error_ = "platform-stub did not start";
      return;
    }
    std::string text = "host: 127.0.0.1\nport: " + std::to_string(stubPort) + "\ncredentials:\n  ak: ak\n  sk: sk\n" + settings;
    if (diagnostics) {
      diagnostics_ = testsupport::free_port();
      text += "pprof: true\ndiagnostics:\n  port: " + std::to_string(diagnostics_) + "\n";
    }
    std::filesystem::create_directories(work_.file("etc"));
    testsupport::write_file(work_.file("etc/config.yaml"), text);
    driver_ = std::make_unique<testsupport::Process>(std::vector<std::string>{driverPath},
                                                     testsupport::child_options(work_.path(), work_.file("driver.log")));
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return driver_ ? driver_->pid() : -1; }
  int diagnosticsPort() const { return diagnostics_; }
  std::string log() const { return testsupport::read_file(work_.file("driver.log")); }
  // Stops the driver (the stub stays until the destructor).
  void stop() {
    if (driver_) driver_->stop();
  }

 private:
  testsupport::TempDir work_;
  std::string error_;
  int diagnostics_ = 0;
  std::unique_ptr<testsupport::Process> stub_;
  std::unique_ptr<testsupport::Process> driver_;  // last: stopped first
};

}  // namespace benchutil
