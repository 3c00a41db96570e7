// Kernel RS-485 mode of a serial port: the structure handed to TIOCSRS485, seen through the port's
// ioctl seam on a pseudo-terminal, and the refusal of a port without RS-485 support.
#include "rtu/rs485.h"
#include "rtu/serial_port.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <sys/ioctl.h>

namespace rtu {
namespace {

// Plays a UART driver with RS-485 support: keeps what TIOCSRS485 is given (the delays cut to
// `max_delay`, as some drivers do) and reports it back on TIOCGRS485.
struct FakeUart {
  std::vector<unsigned long> requests;
  std::vector<serial_rs485> set;
  serial_rs485 state{};
  std::uint32_t max_delay = 100;
  int refuse = 0;  // errno of TIOCSRS485; 0 accepts

  Rs485Ioctl Seam() {
    return [this](int, unsigned long request, serial_rs485* rs) {
      requests.push_back(request);
      if (request == TIOCGRS485) {
        *rs = state;
        return 0;
      }
      set.push_back(*rs);
      if (refuse != 0) {
        errno = refuse;
        return -1;
      }
      state = *rs;
      state.delay_rts_before_send = std::min(state.delay_rts_before_send, max_delay);
      state.delay_rts_after_send = std::min(state.delay_rts_after_send, max_delay);
      return 0;
    };
  }
};

SerialConfig Line(const std::string& path) {
  SerialConfig c;
  c.Path = path;
  c.BaudRate = 115200;
  c.Parity = std::string(1, 'N');
  return c;
}

TEST(Rs485, TheStructurePassedFollowsTheSettingsAndTheReadBackIsKept) {
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  Rs485Config tuned;
  tuned.Enabled = true;
  tuned.RtsOnSend = false;
  tuned.DelayBeforeSendMs = 3;
  tuned.DelayAfterSendMs = 40;
  tuned.RxDuringTx = true;
  Rs485Config plain;
  plain.Enabled = true;
  struct Case {
    const char* name;
    Rs485Config config;
    std::uint32_t flags;
    std::uint32_t before, after;
  } cases[] = {
      // "rtscts": true as before: the mode and nothing else, the driver's own RTS levels.
      {"plain", plain, SER_RS485_ENABLED, 0, 0},
      // One level given: the other is its opposite.
      {"tuned", tuned, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX, 3, 40},
  };
  for (const auto& c : cases) {
    FakeUart uart;
    uart.max_delay = 20;
    SerialConfig line = Line(pty.a());
    line.Rs485 = c.config;
    line.Rs485Call = uart.Seam();
    SerialPort port;
    auto opened = port.Open(line);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error();
    ASSERT_EQ(uart.set.size(), 1u) << c.name;
    EXPECT_EQ(uart.set[0].flags, c.flags) << c.name;
    EXPECT_EQ(uart.set[0].delay_rts_before_send, c.before) << c.name;
    EXPECT_EQ(uart.set[0].delay_rts_after_send, c.after) << c.name;
    EXPECT_EQ(uart.requests, (std::vector<unsigned long>{TIOCSRS485, TIOCGRS485})) << c.name;
    // What the port shows is what the driver kept, not what it was asked for.
    ASSERT_TRUE(port.Rs485().has_value()) << c.name;
    EXPECT_EQ(*port.Rs485(), FromKernel(uart.state)) << c.name;
    EXPECT_EQ(port.Rs485()->DelayAfterSendMs, std::min<std::uint32_t>(c.after, 20)) << c.name;
  }
}

TEST(Rs485, APortLeftInRs485ModeIsSwitchedBackWhenTheLineWantsNone) {
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  FakeUart uart;
  uart.state.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  SerialConfig line = Line(pty.a());
  line.Rs485Call = uart.Seam();
  SerialPort port;
  ASSERT_TRUE(port.Open(line).ok());
  ASSERT_EQ(uart.set.size(), 1u);
  EXPECT_EQ(uart.set[0].flags, static_cast<std::uint32_t>(SER_RS485_RTS_ON_SEND));
  EXPECT_FALSE(port.Rs485().has_value());
}

TEST(Rs485, APortThatRefusesTheModeDoesNotOpenAndSaysWhich) {
  testsupport::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::string hint = " (the port refuses the line's RS-485 mode: options rs485 / rtscts)";
  SerialConfig line = Line(pty.a());
  line.Rs485.Enabled = true;
  // A pseudo-terminal has no RS-485 support at all: the real ioctl fails with ENOTTY.
  SerialPort port;
  auto opened = port.Open(line);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "serial: TIOCSRS485 " + pty.a() + ": inappropriate ioctl for device" + hint);
  EXPECT_EQ(opened.failure().kind, utils::ErrorKind::kPort);
  EXPECT_FALSE(port.IsOpen());
  // A driver that has it but not these settings: EINVAL.
  FakeUart uart;
  uart.refuse = EINVAL;
  line.Rs485Call = uart.Seam();
  opened = port.Open(line);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "serial: TIOCSRS485 " + pty.a() + ": invalid argument" + hint);
  EXPECT_FALSE(port.IsOpen());
}

}  // namespace
}  // namespace rtu
