// modbus-rtu-driver: the Modbus RTU master of the platform. Reads its settings, announces its
// version, optionally serves runtime diagnostics, connects to the platform and runs the driver until
// a termination signal arrives. "probe", "scan" and "check" as the first argument run a
// commissioning command instead, without any settings.

#include "build_info.h"
#include "commission/check.h"
#include "commission/probe.h"
#include "commission/scan.h"
#include "diagnostics/listener.h"
#include "diagnostics/status_board.h"
#include "driver/application.h"
#include "driver/settings.h"
#include "logger/logger.h"
#include "services/modbus/modbus_driver.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::int64_t kDiagnosticsPort = 10003;

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);  // set from a signal handler

extern "C" void on_interrupt(int) { interrupted.store(true); }

// A commissioning command (probe, scan, check) when argv names one; nothing otherwise.
std::optional<int> commissioning(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "probe") return commission::Probe(args, stdout, stderr);
  if (command == "check") return commission::Check(args, stdout, stderr);
  if (command != "scan") return std::nullopt;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return commission::Scan(args, stdout, stderr, interrupted);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = commissioning(argc, argv)) return *status;
  const std::string version = std::string("modbus-rtu-driver ") + build_info::kVersion + " (commit " +
                              build_info::kCommit + ", " + build_info::kBuildType + ")";
  driver::StartSettings(argc, argv, version);
  logger::Process().info("{} {}", "版本: ", build_info::kVersion);
  diagnostics::StatusBoard::Global().SetDriver({driver::GlobalSettings().GetString("driver.id"),
                                                driver::GlobalSettings().GetString("driver.name"), build_info::kVersion});

  if (driver::GlobalSettings().GetBool("pprof")) {
    std::int64_t port = driver::GlobalSettings().GetInt("diagnostics.port");
    if (port <= 0 || port > 65535) port = kDiagnosticsPort;
    diagnostics::Serve(static_cast<std::uint16_t>(port));
  }

  auto app = driver::NewApp();
  if (!app) {
    logger::Process().critical("{}", app.error());
    logger::Process().flush();
    return 1;
  }
  auto modbus = services::NewModbusDriver();
  (*app)->Start(*modbus, {});
}
