// The RTU master's line timing against a scripted peer on the other end of a pseudo-terminal.
#include "rtu/client.h"
#include "rtu/frame.h"
#include "rtu/handle.h"
#include "rtu/trace.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The far end of the line: the master side of a pseudo-terminal pair.
class Peer {
 public:
  Peer() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) path_ = ::ptsname(fd_);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const { return path_; }

  // Reads exactly n bytes within 5 s; empty on time-out.
  Bytes Read(std::size_t n) {
    Bytes out;
    const auto deadline = Clock::now() + 5s;
    while (out.size() < n && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out.size() == n ? out : Bytes{};
  }
  void Write(const Bytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

 private:
  int fd_ = -1;
  std::string path_;
};

std::shared_ptr<Handle> Open(const std::string& path, std::chrono::milliseconds timeout = 1000ms,
                             TraceSink trace = {}) {
  HandleConfig c;
  c.Trace = std::move(trace);
  c.Serial.Path = path;
  c.Serial.BaudRate = 9600;
  c.Serial.Parity = std::string(1, 'N');
  c.ResponseTimeout = timeout;
  auto h = std::make_shared<Handle>(c);
  h->SetSlaveId(1);
  EXPECT_TRUE(h->Connect().ok());
  return h;
}

Bytes Answer(std::uint16_t value) {
  Bytes out;
  const std::uint8_t data[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  EncodeResponse(MakeRequest(1, kReadHoldingRegisters, 0, 1), data, out);
  return out;
}

// Waits until `n` bytes wait unread at the master's end of the line.
bool Pending(const std::string& path, int n) {
  const int probe = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  const bool arrived = testsupport::wait_until(
      [&] {
        int pending = 0;
        return ::ioctl(probe, FIONREAD, &pending) == 0 && pending == n;
      },
      5s);
  ::close(probe);
  return arrived;
}

TEST(Handle, DropsStaleInputBeforeARequest) {
  Peer peer;
  ASSERT_FALSE(peer.path().empty());
  auto handle = Open(peer.path());
  Client client(handle);
  // A late answer to some earlier request is waiting on the line.
  peer.Write(Answer(0xDEAD));
  ASSERT_TRUE(Pending(peer.path(), 7));
  std::thread slave([&] {
    if (peer.Read(8).empty()) return;
    peer.Write(Answer(0x0102));
  });
  auto got = client.ReadHoldingRegisters(0, 1);
  slave.join();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0x01, 0x02}));
}

// A holding trace sink gets the lines of a failed exchange written before Transact returns, and
// those of a good one within about a second with no further traffic (the idle thread asks).
TEST(Handle, HeldTraceIsWrittenAfterAFailureAtOnceAndOtherwiseSoon) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  auto written = [&] {
    std::fflush(file.get());
    std::rewind(file.get());
    std::string text;
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file.get())) > 0;) text.append(buf, n);
    return text;
  };
  Peer peer;
  auto handle = Open(peer.path(), 100ms, LineTrace(file.get(), "", true));
  Client client(handle);
  EXPECT_FALSE(client.ReadHoldingRegisters(0, 1).ok());  // nobody answers
  EXPECT_NE(written().find("modbus: sending 01 03 00 00 00 01 84 0a\n"), std::string::npos) << written();

  std::thread slave([&] {
    if (peer.Read(16).empty()) return;  // the failed request, then this one
    peer.Write(Answer(7));
  });
  ASSERT_TRUE(client.ReadHoldingRegisters(0, 1).ok());
  slave.join();
  EXPECT_TRUE(testsupport::wait_until([&] { return written().find("modbus: received 01 03 02 00 07") != std::string::npos; }, 5s))
      << written();
}

// The pause before a request watches the line: what is waiting there goes, without a flush.
TEST(Handle, PauseDropsStaleInput) {
  Peer peer;
  auto handle = Open(peer.path());
  Client client(handle);
  peer.Write(Answer(0xDEAD));
  ASSERT_TRUE(Pending(peer.path(), 7));
  std::thread slave([&] {
    if (peer.Read(8).empty()) return;
    peer.Write(Answer(0x0102));
  });
  handle->Pause(5ms);
  auto got = client.ReadHoldingRegisters(0, 1);
  slave.join();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{0x01, 0x02}));
}

// With and without the caller's pause (which wakes early and spins out the end of the silence).
TEST(Handle, KeepsThreeAndAHalfCharactersOfSilenceBetweenFrames) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "with a pause" : "without a pause");
    Peer peer;
    auto handle = Open(peer.path());
    Client client(handle);
    Clock::time_point answered{}, next_request{};
  // Both stamps err on the long side of the master's own gap: the answer cannot reach the master
  // before it is written, and the next request was sent no later than it is read. (A stamp taken
  // after the write lags whenever this thread is preempted in between, as on a loaded machine.)
    std::thread slave([&] {
      if (peer.Read(8).empty()) return;
      answered = Clock::now();
      peer.Write(Answer(1));
      if (peer.Read(8).empty()) return;
      next_request = Clock::now();
      peer.Write(Answer(2));
    });
    for (int i = 0; i < 2; ++i) {
      if (paused) handle->Pause(1ms);
      EXPECT_TRUE(client.ReadHoldingRegisters(0, 1).ok());
    }
    slave.join();
    // 9600 baud, 10 bits a character: 3.5 characters are 3.65 ms.
    EXPECT_GE(next_request - answered, 3500us);
  }
}

TEST(Handle, AResponseCutShortFailsOnTheInterCharacterLimit) {
  Peer peer;
  auto handle = Open(peer.path(), 5000ms);
  Client client(handle);
  std::thread slave([&] {
    if (peer.Read(8).empty()) return;
    const Bytes answer = Answer(1);
    peer.Write(Bytes(answer.begin(), answer.begin() + 3));
  });
  const auto start = Clock::now();
  auto got = client.ReadHoldingRegisters(0, 1);
  slave.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "serial: read timeout");
  EXPECT_EQ(got.failure().kind, utils::ErrorKind::kFrame) << "a partial answer is a broken frame";
  // Well before the 5 s response time-out.
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(Handle, ATimeoutGivenWithTheRequestReplacesTheLinesOwn) {
  Peer peer;
  auto handle = Open(peer.path(), 5000ms);
  Client client(handle);
  const auto start = Clock::now();
  auto got = client.Send(MakeRequest(0, kReadHoldingRegisters, 0, 1), 200ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "serial: read timeout");
  EXPECT_EQ(got.failure().kind, utils::ErrorKind::kTimeout);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2000ms);
}

TEST(Handle, HangUpIsEndOfStream) {
  auto peer = std::make_unique<Peer>();
  auto handle = Open(peer->path());
  Client client(handle);
  peer.reset();
  auto got = client.ReadHoldingRegisters(0, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "EOF");
  EXPECT_EQ(got.failure().kind, utils::ErrorKind::kPort);
}

}  // namespace
}  // namespace rtu
