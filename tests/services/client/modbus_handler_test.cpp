// ModbusHandler over a pseudo-terminal pair against libmodbus' own slave.
#include "line_config.h"
#include "services/client/modbus_handler.h"
#include "support/modbus_slave.h"
#include "support/process.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each test gets a fresh pseudo-terminal pair with libmodbus' slave (id 1) on end b, and opens its
// handler on end a, so the slave's data and request count start over in every test.
class ModbusHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    slave_ = std::make_unique<testsupport::ModbusSlave>(pty_.b(), 1);
    ASSERT_TRUE(slave_->ok());
  }

  ConnConfig Config() const { return TestLineConfig(pty_.a()); }

  // EXPECT rather than ASSERT lets the helper return a value: a failed open yields nullptr, which
  // each caller then stops on with ASSERT_TRUE(h).
  std::shared_ptr<ModbusHandler> Open(const ConnConfig& c) {
    auto h = NewModbusHandler(c);
    EXPECT_TRUE(h.ok()) << h.error();
    return h.ok() ? *h : nullptr;
  }

  // Descriptors of this process open on the master's end of the pair.
  int OpenOnLine() const {
    // The line's path may be a symlink, so it is resolved once and compared against what each
    // /proc/self/fd entry points to.
    const std::string target = std::filesystem::canonical(pty_.a());
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // With an error_code, an entry that vanishes or cannot be read does not throw; it simply
      // counts as no match.
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == target) ++n;
    }
    return n;
  }

  testsupport::PtyPair pty_;
  std::unique_ptr<testsupport::ModbusSlave> slave_;
};

TEST_F(ModbusHandlerTest, ReadsEveryArea) {
  slave_->set_bit(1, 0, true);
  slave_->set_bit(1, 2, true);
  slave_->set_bit(1, 9, true);
  slave_->set_bit(2, 7, true);
  slave_->set_register(3, 10, 0x1234);
  slave_->set_register(3, 11, 0xABCD);
  slave_->set_register(4, 0, 0x00FF);
  auto h = Open(Config());
  ASSERT_TRUE(h);
  // Coils 0, 2 and 9 pack low bit first into {0x05, 0x02}; input 7 is the top bit of its byte,
  // 0x80; registers come big-endian, two bytes each.
  struct Case {
    std::int64_t area;
    std::uint16_t offset, quantity;
    Bytes want;
  } cases[] = {
      {1, 0, 10, {0x05, 0x02}},
      {2, 0, 8, {0x80}},
      {3, 10, 2, {0x12, 0x34, 0xAB, 0xCD}},
      {4, 0, 1, {0x00, 0xFF}},
  };
  for (const auto& c : cases) {
    auto got = h->Read(1, c.area, c.offset, c.quantity);
    ASSERT_TRUE(got.ok()) << "area " << c.area << ": " << got.error();
    EXPECT_EQ(*got, c.want) << "area " << c.area;
  }
}

TEST_F(ModbusHandlerTest, WritesSingleAndMultipleItems) {
  auto h = Open(Config());
  ASSERT_TRUE(h);

  // Two single-coil writes, 0xFF00 at 5 and 0x0000 at 6; the result is the four echoed bytes.
  auto got = h->Write(1, "coil", 5, 2, true, Bytes{0xFF, 0x00, 0x00, 0x00});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0xFF, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(slave_->get_bit(1, 5));
  EXPECT_FALSE(slave_->get_bit(1, 6));

  // Three single-register requests at 10, 11, 12: six echoed bytes.
  got = h->Write(1, "register", 10, 3, true, Bytes{0x00, 0x01, 0x00, 0x02, 0xFF, 0xFE});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0x00, 0x01, 0x00, 0x02, 0xFF, 0xFE}));
  EXPECT_EQ(slave_->get_register(3, 10), 1);
  EXPECT_EQ(slave_->get_register(3, 11), 2);
  EXPECT_EQ(slave_->get_register(3, 12), 0xFFFE);
  // Two coil requests plus three register requests: the single form sends one request per item.
  EXPECT_EQ(slave_->requests(), 5u);

  // Coils 20..29 from {0x05, 0x02}: bits 0 and 2 of the first byte and bit 1 of the second, so
  // coils 20, 22 and 29; the multiple form returns the quantity, 10 = 0x000A.
  got = h->Write(1, "coil", 20, 10, false, Bytes{0x05, 0x02});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0x00, 0x0A}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(slave_->get_bit(1, 20 + i), i == 0 || i == 2 || i == 9) << "coil " << i;

  got = h->Write(1, "register", 30, 2, false, Bytes{0x12, 0x34, 0x56, 0x78});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0x00, 0x02}));
  EXPECT_EQ(slave_->get_register(3, 30), 0x1234);
  EXPECT_EQ(slave_->get_register(3, 31), 0x5678);
}

TEST_F(ModbusHandlerTest, RefusedRequestsSendNothing) {
  auto h = Open(Config());
  ASSERT_TRUE(h);
  const Bytes two{0xFF, 0x00};
  // 248 bytes are 124 registers, one over the 123 a multiple write allows.
  const Bytes many(248);
  // Each case breaks one rule checked before the line is touched: an unknown area (names match
  // case-sensitively, so "Coil" is refused), a quantity over the function's limit, a coil word
  // other than 0xFF00 or 0x0000, or too few bytes for the items.
  struct Case {
    const char* name;
    std::function<utils::Result<Bytes>()> call;
    std::string error;
  } cases[] = {
      {"area 0", [&] { return h->Read(1, 0, 0, 1); }, "未找到相关函数"},
      {"area 5", [&] { return h->Read(1, 5, 0, 1); }, "未找到相关函数"},
      {"area Coil", [&] { return h->Write(1, "Coil", 0, 1, true, two); }, "未找到相关函数"},
      {"area registers", [&] { return h->Write(1, "registers", 0, 1, false, two); }, "未找到相关函数"},
      {"126 registers", [&] { return h->Read(1, 3, 0, 126); },
       "设备数据读取失败,modbus: quantity '126' must be between '1' and '125'"},
      {"2001 inputs", [&] { return h->Read(1, 2, 0, 2001); },
       "设备数据读取失败,modbus: quantity '2001' must be between '1' and '2000'"},
      {"124 registers written", [&] { return h->Write(1, "register", 0, 124, false, many); },
       "设备数据写入失败,modbus: quantity '124' must be between '1' and '123'"},
      {"coil word 0x0001", [&] { return h->Write(1, "coil", 0, 1, true, Bytes{0x00, 0x01}); },
       "modbus: state '0x0001' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
      {"single value too short", [&] { return h->Write(1, "register", 0, 2, true, Bytes{0, 1, 0}); },
       "写入数据长度不足,需要4字节,实际3字节"},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  EXPECT_EQ(slave_->requests(), 0u);
  // The line is still good.
  EXPECT_TRUE(h->Read(1, 3, 0, 1).ok());
}

TEST_F(ModbusHandlerTest, ExceptionIsWrappedAndKeepsTheConnection) {
  auto h = Open(Config());
  ASSERT_TRUE(h);
  // Offsets 995..1004 run past the slave's registers, so it answers with exception 2; the kind and
  // code travel with the wrapped text.
  auto got = h->Read(1, 3, 995, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "设备数据读取失败,modbus: exception '2' (illegal data address), function '3'");
  EXPECT_EQ(got.failure().kind, utils::ErrorKind::kException);
  EXPECT_EQ(got.failure().code, 2);
  got = h->Write(1, "register", 999, 2, false, Bytes{0, 1, 0, 2});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "设备数据写入失败,modbus: exception '2' (illegal data address), function '16'");
  // The connection is kept: after both exceptions exactly one descriptor is open on the line, and
  // the next read succeeds.
  EXPECT_EQ(OpenOnLine(), 1);
  EXPECT_TRUE(h->Read(1, 3, 0, 10).ok());
}

TEST_F(ModbusHandlerTest, SingleWriteStopsAtTheFirstFailingItem) {
  auto h = Open(Config());
  ASSERT_TRUE(h);
  // 999 exists, 1000 does not: the third item (1001) must never be sent.
  auto got = h->Write(1, "register", 999, 3, true, Bytes{0, 7, 0, 8, 0, 9});
  ASSERT_FALSE(got.ok());
  // The failing item's error comes back as the slave's exception alone, without the prefix a
  // multiple write gets.
  EXPECT_EQ(got.error(), "modbus: exception '2' (illegal data address), function '6'");
  // The first item stays written; nothing undoes it.
  EXPECT_EQ(slave_->get_register(3, 999), 7);
  EXPECT_EQ(slave_->requests(), 2u);
}

TEST_F(ModbusHandlerTest, TimeoutClosesWaitsDelayAndReconnects) {
  ConnConfig c = Config();
  c.Delay = 300;
  auto h = Open(c);
  ASSERT_TRUE(h);
  slave_->set_silent(true);
  const auto start = Clock::now();
  auto got = h->Read(1, 3, 0, 1);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "设备数据读取失败,serial: read timeout");
  EXPECT_EQ(got.failure().kind, utils::ErrorKind::kTimeout);
  // At least the 1 s line time-out plus the 300 ms Delay: 1000 + 300 = 1300 ms.
  EXPECT_GE(took, milliseconds(1300));
  // A time-out given with the request replaces the line's 1 s.
  const auto probed = Clock::now();
  got = h->Read(1, 3, 0, 1, milliseconds(100));
  EXPECT_EQ(got.failure().kind, utils::ErrorKind::kTimeout);
  // 100 ms plus room for another 300 ms Delay fits under 900 ms, which the line's own 1 s time-out
  // would not.
  EXPECT_LT(Clock::now() - probed, milliseconds(900));
  // The old port is closed and exactly one new one is open.
  EXPECT_EQ(OpenOnLine(), 1);
  slave_->set_silent(false);
  EXPECT_TRUE(h->Read(1, 3, 0, 1).ok());
}

TEST_F(ModbusHandlerTest, FailedReconnectKeepsTheOldPortForReopening) {
  auto h = Open(Config());
  ASSERT_TRUE(h);
  // The open port keeps working, but the device file is gone for the reconnect.
  const std::string path = pty_.a();
  const std::string target = std::filesystem::canonical(path);
  std::filesystem::remove(path);
  // The silence forces a time-out, whose reconnect then fails on the missing path; the error
  // chains each layer's prefix down to the open call.
  slave_->set_silent(true);
  auto got = h->Read(1, 3, 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "设备重连失败,modbus重新连接失败,创建modbus连接失败,open " + path + ": no such file or directory");
  // The old connection stays, closed: the next request tries to reopen it.
  got = h->Read(1, 3, 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "设备数据读取失败,open " + path + ": no such file or directory");
  // Restoring the path as a symlink to the same device lets the next reopen succeed.
  std::filesystem::create_symlink(target, path);
  slave_->set_silent(false);
  EXPECT_TRUE(h->Read(1, 3, 0, 1).ok());
}

TEST_F(ModbusHandlerTest, EndOfStreamReconnectsAndReportsAFailedReconnect) {
  auto h = Open(Config());
  ASSERT_TRUE(h);
  const std::string path = pty_.a();
  // Dropping the slave and stopping the pair ends the stream on the master's side; the reconnect
  // that follows fails because the path no longer opens.
  slave_.reset();
  pty_.stop();
  auto got = h->Read(1, 3, 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "设备EOF重连失败,modbus重新连接失败,创建modbus连接失败,open " + path + ": no such file or directory");
}

TEST_F(ModbusHandlerTest, TwoTasksNeverInterleaveAndKeepTheSleepGap) {
  ConnConfig c = Config();
  c.Sleep = 20;
  auto h = Open(c);
  ASSERT_TRUE(h);
  // Registers 0..19 hold 1000 + offset, so each read can be checked against its own offset; offset
  // 13, for instance, must give 1013 = 0x03F5, bytes {0x03, 0xF5}.
  for (int i = 0; i < 20; ++i) slave_->set_register(3, i, static_cast<std::uint16_t>(1000 + i));
  constexpr int kEach = 8;
  std::atomic<int> good{0};
  auto task = [&](int base) {
    for (int i = 0; i < kEach; ++i) {
      const int at = base + i;
      auto got = h->Read(1, 3, static_cast<std::uint16_t>(at), 1);
      // A reply meant for the other task would carry another value and not count.
      if (got.ok() && *got == Bytes{static_cast<std::uint8_t>((1000 + at) >> 8), static_cast<std::uint8_t>(1000 + at)}) {
        ++good;
      }
    }
  };
  const auto start = Clock::now();
  std::thread a(task, 0), b(task, 10);
  a.join();
  b.join();
  EXPECT_EQ(good.load(), 2 * kEach);
  // Sixteen requests with a 20 ms Sleep counted for each: 2 * 8 * 20 = 320 ms at the least.
  EXPECT_GE(Clock::now() - start, milliseconds(2 * kEach * 20));
}

TEST_F(ModbusHandlerTest, CloseWaitsForTheRequestInFlight) {
  auto h = Open(Config());
  ASSERT_TRUE(h);
  slave_->set_register(3, 0, 42);
  // The slave holds its answer 300 ms, so Close runs while the read still waits.
  slave_->set_delay_ms(300);
  utils::Result<Bytes> in_flight = utils::Err("not run");
  std::thread reader([&] { in_flight = h->Read(1, 3, 0, 1); });
  // Close is called only once the request has reached the slave, so it is truly in flight.
  ASSERT_TRUE(testsupport::wait_until([&] { return slave_->requests() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(h->Close().ok());
  reader.join();
  ASSERT_TRUE(in_flight.ok()) << in_flight.error();
  EXPECT_EQ(*in_flight, (Bytes{0, 42}));
  // Close waited for the reply, then let the port go, leaving no descriptor on the line.
  EXPECT_EQ(OpenOnLine(), 0);
  // The next request reopens the port.
  slave_->set_delay_ms(0);
  EXPECT_TRUE(h->Read(1, 3, 0, 1).ok());
  EXPECT_EQ(OpenOnLine(), 1);
}

TEST_F(ModbusHandlerTest, IdlePortClosesAndReopensOnDemand) {
  ConnConfig c = Config();
  // Idle 1 in place of the test line's 30, short enough for the port to close within the 5 s wait.
  c.Idle = 1;
  auto h = Open(c);
  ASSERT_TRUE(h);
  // Captured from before the first frame, as the trace of every frame and of the idle close goes
  // to standard output.
  testing::internal::CaptureStdout();
  const bool read = h->Read(1, 3, 0, 1).ok();
  const bool closed = testsupport::wait_until([&] { return OpenOnLine() == 0; }, std::chrono::seconds(5));
  const bool reopened = h->Read(1, 3, 0, 1).ok();
  // The idle close's trace leaves after the line has closed, and the trace is held up to a second:
  // the handler's end writes out all of it.
  h.reset();
  const std::string trace = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(read);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reopened);
  // Every frame and the idle close on standard output, each line stamped.
  const std::string stamp = R"(connect: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_search(trace, std::regex(stamp + "modbus: sending 01 03 00 00 00 01 84 0a\n"))) << trace;
  EXPECT_TRUE(std::regex_search(trace, std::regex(stamp + "modbus: received 01 03 02 00 00 b8 44\n"))) << trace;
  EXPECT_TRUE(std::regex_search(trace, std::regex(stamp + "modbus: closing connection due to idle timeout\n")))
      << trace;
}

// Time-outs far beyond any clock's range must not wrap around into the past.
TEST_F(ModbusHandlerTest, HugeTimeoutsStillWork) {
  ConnConfig c = Config();
  // A time-out of 1e12 s added to now would overflow a 64-bit count of nanoseconds, whose range is
  // about 9.2e9 s.
  c.Timeout = 1'000'000'000'000;
  c.Idle = 1'000'000'000'000;
  auto h = Open(c);
  ASSERT_TRUE(h);
  slave_->set_register(3, 0, 9);
  auto got = h->Read(1, 3, 0, 1);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0, 9}));
}

TEST_F(ModbusHandlerTest, ModifyRegisterIsOneReadAndOneWrite) {
  auto h = Open(Config());
  ASSERT_TRUE(h);
  slave_->set_register(3, 5, 0x00F0);
  // The callback gets the current value, 0x00F0, and its return, 0x00F0 | 0x0001 = 0x00F1, is
  // written back.
  auto got = h->ModifyRegister(1, 5, [](std::uint16_t v) { return static_cast<std::uint16_t>(v | 0x0001); });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(slave_->get_register(3, 5), 0x00F1);
  EXPECT_EQ(slave_->requests(), 2u);
}

TEST_F(ModbusHandlerTest, ConnectAppliesDefaultsAndMapsParity) {
  // Empty parity becomes E, while "none", "even", "odd" and the letter "N" map to N, E, O and N.
  struct Case {
    const char* parity;
    const char* letter;
  } cases[] = {{"none", "N"}, {"even", "E"}, {"odd", "O"}, {"", "E"}, {"N", "N"}};
  for (const auto& c : cases) {
    ConnConfig config = Config();
    // Default-constructed Options leave the handler to fill in 19200 baud, 8 data bits and 1 stop
    // bit, seen both in the log and in Config().
    config.Options = models::Options{};
    config.Options.Parity = c.parity;
    // The options used are logged on standard error, captured around the creation only.
    testing::internal::CaptureStderr();
    auto h = NewModbusHandler(config);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.ok()) << c.parity << ": " << h.error();
    EXPECT_NE(log.find(std::string("连接options: {BaudRate:19200 DataBits:8 StopBits:1 Parity:") + c.letter +
                       " Rtscts:false} \n"),
              std::string::npos)
        << c.parity << ": " << log;
    const ConnConfig used = (*h)->Config();
    EXPECT_EQ(used.Options.BaudRate, 19200);
    EXPECT_EQ(used.Options.DataBits, 8);
    EXPECT_EQ(used.Options.StopBits, 1);
    EXPECT_EQ(used.Options.Parity, c.letter);
  }
}

TEST_F(ModbusHandlerTest, ConnectFailuresCarryTheCause) {
  // Each case changes one setting of the working test line and must fail at creation with the
  // cause after the creation prefix; "NONE" fails although "none" and "N" pass.
  struct Case {
    const char* name;
    std::function<void(ConnConfig&)> change;
    std::string error;
  } cases[] = {
      {"parity NONE", [](ConnConfig& c) { c.Options.Parity = "NONE"; },
       "创建modbus连接失败,serial: unsupported parity NONE"},
      {"baud 12345", [](ConnConfig& c) { c.Options.BaudRate = 12345; },
       "创建modbus连接失败,serial: unsupported baud rate 12345"},
      {"9 data bits", [](ConnConfig& c) { c.Options.DataBits = 9; },
       "创建modbus连接失败,serial: unsupported character size 9"},
      {"missing device", [](ConnConfig& c) { c.Address = "/nonexistent/tty"; },
       "创建modbus连接失败,open /nonexistent/tty: no such file or directory"},
      // A pseudo-terminal has no RS-485 mode.
      {"rs485 on a pty", [](ConnConfig& c) { c.Options.Rtscts = true; },
       "创建modbus连接失败,serial: TIOCSRS485 " + pty_.a() +
           ": inappropriate ioctl for device (the port refuses the line's RS-485 mode: options rs485 / rtscts)"},
      // Checked before the port is touched; the default from the settings file is named alike.
      {"rs485 setting", [](ConnConfig& c) {
         c.Options.Rs485.Enabled = true;
         c.Rs485Defaults.DelayBeforeSend = 500;
       },
       "创建modbus连接失败,rs485: delayBeforeSend '500' must be between '0' and '100' ms"},
      {"mode", [](ConnConfig& c) { c.Options.Mode = "binary"; }, "创建modbus连接失败,serial: unsupported mode binary"},
  };
  for (const auto& c : cases) {
    ConnConfig config = Config();
    c.change(config);
    auto h = NewModbusHandler(config);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error(), c.error) << c.name;
  }
  // No failed creation leaves a descriptor open on the line.
  EXPECT_EQ(OpenOnLine(), 0);
}

// The frame trace: both frames of an exchange as consecutive "connect: " lines, or nothing at all
// when the line's FrameTrace is off.
TEST_F(ModbusHandlerTest, FrameTraceWritesEachExchangeOrNothing) {
  slave_->set_register(3, 10, 0x1234);
  // The same read with the trace on and off, each handler destroyed inside its scope so any held
  // trace is written before the capture ends.
  for (const bool on : {true, false}) {
    ConnConfig c = Config();
    c.FrameTrace = on;
    testing::internal::CaptureStdout();
    {
      auto h = Open(c);
      ASSERT_TRUE(h);
      ASSERT_TRUE(h->Read(1, 3, 10, 1).ok());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The CRC bytes are matched as any two hex digits.
    static const std::regex exchange(
        "connect: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d modbus: sending 01 03 00 0a 00 01 [0-9a-f]{2} [0-9a-f]{2}\n"
        "connect: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d modbus: received 01 03 02 12 34 [0-9a-f]{2} [0-9a-f]{2}\n");
    if (on) {
      EXPECT_TRUE(std::regex_search(out, exchange)) << out;
    } else {
      // Off means no "connect: " line at all, not merely no frame lines.
      EXPECT_EQ(out.find("connect: "), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace services
