// ModbusHandler on TCP lines against independent servers: libmodbus' Modbus TCP server and
// pymodbus' TCP server with its socket framer (Modbus TCP), its RTU framer (RTU over TCP) and its
// ASCII framer (ASCII over TCP), for every function code; and the faults a TCP line adds.
#include "every_function_code.h"
#include "line_config.h"
#include "services/client/modbus_handler.h"
#include "support/modbus_slave.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace services {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string Local(const char* scheme, int port) { return std::string(scheme) + "127.0.0.1:" + std::to_string(port); }

TEST(TcpLine, LibmodbusServerEveryFunctionCode) {
  const int port = testsupport::free_port();
  testsupport::ModbusSlave server(testsupport::ModbusSlave::Tcp{port}, 100);
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 4; ++i) server.set_bit(1, i, i != 1);
  server.set_bit(2, 1, true);
  for (int i = 0; i < 100; ++i) {
    server.set_register(3, i, static_cast<std::uint16_t>(100 + i));
    server.set_register(4, i, static_cast<std::uint16_t>(200 + i));
  }
  const std::string line = Local("tcp://", port);
  testing::internal::CaptureStderr();
  auto opened = NewModbusHandler(TestLineConfig(line));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The serial options play no part; the log names the transport.
  EXPECT_NE(log.find("连接options: {Transport:tcp Host:127.0.0.1 Port:" + std::to_string(port) + "} \n"),
            std::string::npos)
      << log;
  ExpectEveryFunctionCode(**opened, line);
  EXPECT_TRUE(server.get_bit(1, 16));
  EXPECT_EQ(server.get_register(3, 10), 0xBEEF);
}

// A host name is resolved, and each of its addresses tried (localhost may be ::1 first, where
// nothing listens).
TEST(TcpLine, AHostNameIsResolvedAndEachOfItsAddressesTried) {
#if defined(__SANITIZE_THREAD__)
  // The C library runs getaddrinfo_a's lookups on threads it starts internally, which ThreadSanitizer
  // never sees start: their first allocation faults inside the sanitizer's own allocator.
  GTEST_SKIP() << "name lookups run on resolver threads ThreadSanitizer cannot follow";
#endif
  const int port = testsupport::free_port();
  testsupport::ModbusSlave server(testsupport::ModbusSlave::Tcp{port}, 10);
  ASSERT_TRUE(server.ok());
  server.set_register(3, 0, 42);
  auto by_name = NewModbusHandler(TestLineConfig("tcp://localhost:" + std::to_string(port)));
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  auto got = (*by_name)->Read(1, 3, 0, 1);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0, 42}));
}

TEST(TcpLine, PymodbusServerEveryFunctionCodeOverModbusTcpRtuAndAsciiFrames) {
  struct Server {
    const char* scheme;
    const char* framer;
    int port;
    std::unique_ptr<testsupport::Process> process;
  } servers[] = {{"tcp://", "socket", testsupport::free_port(), nullptr},
                 {"rtu+tcp://", "rtu", testsupport::free_port(), nullptr},
                 {"ascii+tcp://", "ascii", testsupport::free_port(), nullptr}};
  // All start at once: pymodbus takes a few seconds to import.
  for (auto& s : servers) {
    s.process = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "/usr/bin/python3", MRD_PYMODBUS_TCP_SLAVE, std::to_string(s.port), s.framer});
  }
  for (auto& s : servers) {
    const std::string line = Local(s.scheme, s.port);
    std::shared_ptr<ModbusHandler> h;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          if (!h) {
            auto opened = NewModbusHandler(TestLineConfig(line));
            if (opened.ok()) h = *opened;
          }
          return h && h->Read(1, 3, 0, 1).ok();
        },
        20s))
        << line;
    ExpectEveryFunctionCode(*h, line);
  }
}

TEST(TcpLine, BrokenSilentAndRefusedServersGiveTheHandlersErrorsAndTheNextRequestReconnects) {
  const int port = testsupport::free_port();
  const std::string line = Local("tcp://", port);

  auto refused = NewModbusHandler(TestLineConfig(line));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "创建modbus连接失败,tcp: connect " + line.substr(6) + ": connection refused");

  auto server = std::make_unique<testsupport::ModbusSlave>(testsupport::ModbusSlave::Tcp{port}, 10);
  ASSERT_TRUE(server->ok());
  server->set_register(3, 0, 42);
  auto opened = NewModbusHandler(TestLineConfig(line));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& h = **opened;
  ASSERT_TRUE(h.Read(1, 3, 0, 1).ok());

  // The server closes the connection mid-request: end of stream, and the handler reconnects.
  server->set_hang_up(true);
  auto got = h.Read(1, 3, 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "设备数据读取失败,EOF");
  server->set_hang_up(false);
  got = h.Read(1, 3, 0, 1);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0, 42}));

  // The server accepts and never answers: the time-out closes the connection and opens another.
  const auto connections = server->connections();
  server->set_silent(true);
  got = h.Read(1, 3, 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "设备数据读取失败,tcp: read timeout");
  server->set_silent(false);
  got = h.Read(1, 3, 0, 1);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_GT(server->connections(), connections);

  // The server goes away between requests, and comes back.
  server.reset();
  got = h.Read(1, 3, 0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "设备数据读取失败,tcp: connect " + line.substr(6) + ": connection refused");
  server = std::make_unique<testsupport::ModbusSlave>(testsupport::ModbusSlave::Tcp{port}, 10);
  ASSERT_TRUE(server->ok());
  server->set_register(3, 0, 43);
  got = h.Read(1, 3, 0, 1);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0, 43}));
}

// A listener that never accepts, with room for one connection in its queue: the first connect
// completes in the kernel and then hears nothing; every later one is left without an answer.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 0) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentHost() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Each request to a host that neither answers nor accepts costs its own time-out once: the failed
// request only closes the connection, and the next one connects within its time-out (a probe's
// shorter one included), never a connect and then a reconnect.
TEST(TcpLine, ASilentHostCostsEachRequestOneTimeOut) {
  for (const char* scheme : {"tcp://", "rtu+tcp://"}) {
    SilentHost host;
    ASSERT_TRUE(host.ok());
    const std::string line = Local(scheme, host.port());
    SCOPED_TRACE(line);
    auto opened = NewModbusHandler(TestLineConfig(line));  // takes the queue's one place
    ASSERT_TRUE(opened.ok()) << opened.error();
    const struct {
      std::optional<std::chrono::milliseconds> timeout;
      const char* error;
    } requests[] = {
        {std::nullopt, "tcp: read timeout"},  // connected, never answered
        {std::nullopt, "tcp: connect "},      // the queue is full: the connect is never answered
        {300ms, "tcp: connect "},             // a probe's time-out bounds its connect
        {std::nullopt, "tcp: connect "},
    };
    for (const auto& r : requests) {
      const auto limit = r.timeout.value_or(1000ms);
      const auto began = std::chrono::steady_clock::now();
      auto got = (*opened)->Read(1, 3, 0, 1, r.timeout);
      const auto took = std::chrono::steady_clock::now() - began;
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().rfind(std::string("设备数据读取失败,") + r.error, 0), 0u) << got.error();
      EXPECT_NE(got.error().find("timeout"), std::string::npos) << got.error();
      EXPECT_GE(took, limit - 50ms) << got.error();
      EXPECT_LT(took, limit + 700ms) << "more than one time-out: " << got.error();
    }
  }
}

}  // namespace
}  // namespace services
