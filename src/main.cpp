// modbus-rtu-driver: the Modbus RTU master of the platform. Reads its settings, announces its
// version, optionally serves runtime diagnostics, connects to the platform and runs the driver until
// a termination signal arrives.

#include "diagnostics/listener.h"
#include "driver/application.h"
#include "driver/settings.h"
#include "logger/logger.h"
#include "services/modbus/modbus_driver.h"

#include <cstdlib>

namespace {

constexpr const char* VERSION = "v3.0.3";
constexpr std::uint16_t kDiagnosticsPort = 10003;

}  // namespace

int main(int argc, char** argv) {
  driver::StartSettings(argc, argv);
  logger::Process().info("{} {}", "版本: ", VERSION);

  if (driver::GlobalSettings().GetBool("pprof")) diagnostics::Serve(kDiagnosticsPort);

  auto app = driver::NewApp();
  if (!app) {
    logger::Process().critical("{}", app.error());
    logger::Process().flush();
    return 1;
  }
  auto modbus = services::NewModbusDriver();
  (*app)->Start(*modbus, {});
}
