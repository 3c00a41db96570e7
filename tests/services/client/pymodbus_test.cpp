// ModbusHandler against pymodbus' serial slave, a second independent implementation of the
// protocol, in RTU and in ASCII.
#include "every_function_code.h"
#include "line_config.h"
#include "services/client/modbus_handler.h"
#include "support/process.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace services {
namespace {

TEST(PymodbusSlave, EveryFunctionCodeInRtuAndAscii) {
  struct Line {
    std::string mode;  // the line option; pymodbus' framer alike
    testsupport::PtyPair pty;
    std::unique_ptr<testsupport::Process> slave;
  } lines[] = {{"rtu", {}, nullptr}, {"ascii", {}, nullptr}};
  // Both start at once: pymodbus takes a few seconds to import and open its port.
  for (auto& l : lines) {
    ASSERT_TRUE(l.pty.ok());
    l.slave = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"/usr/bin/python3", MRD_PYMODBUS_SLAVE, l.pty.b(), l.mode});
  }
  for (auto& l : lines) {
    ConnConfig config = TestLineConfig(l.pty.a());
    config.Options.Mode = l.mode;
    auto opened = NewModbusHandler(config);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& h = **opened;
    ASSERT_TRUE(testsupport::wait_until([&] { return h.Read(1, 3, 0, 1).ok(); }, std::chrono::seconds(20))) << l.mode;
    ExpectEveryFunctionCode(h, l.mode);
  }
}

}  // namespace
}  // namespace services
