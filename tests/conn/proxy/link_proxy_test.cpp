// The long-link proxy the uplink tests and benchmarks rely on: its delay, its rate cap, its black
// hole and its cut, measured against an echo server on loopback.

#include "support/link_proxy.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LinkProxy;

// Sends back whatever each connection sends, until it ends.
class EchoServer {
 public:
  EchoServer() {
    listener_ = testsupport::listen_loopback(&port_);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        ++accepted_;
        echoes_.emplace_back([fd] {
          char buffer[16384];
          ssize_t n;
          while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    thread_.join();
    for (auto& t : echoes_) t.join();  // the proxy under test ends its connections first
    ::close(listener_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::list<std::thread> echoes_;
  std::thread thread_;
};

int Connect(int port) {
  const int fd = testsupport::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Reads exactly `n` bytes within `limit`; fewer when the stream ends, fails or time runs out.
std::string ReadFor(int fd, std::size_t n, std::chrono::milliseconds limit, int* lastResult = nullptr) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  char buffer[16384];
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (lastResult) *lastResult = r < 0 ? -errno : static_cast<int>(r);
    if (r <= 0) break;
    out.append(buffer, static_cast<std::size_t>(r));
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(LinkProxy, EveryRoundTripPaysTheDelayBothWays_AndBytesAreCountedEachWay) {
  EchoServer echo;
  LinkProxy link(echo.port(), {.delay = 100ms});
  const int fd = Connect(link.port());
  for (const std::string message : {"ping", "a second, longer message"}) {
    const auto start = Clock::now();
    ASSERT_EQ(::send(fd, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    EXPECT_EQ(ReadFor(fd, message.size(), 3s), message);
    const double took = Seconds(Clock::now() - start);
    EXPECT_GE(took, 0.200);
    EXPECT_LT(took, 1.0);
  }
  // Counted once the proxy's write returned, which the client's read may overtake.
  EXPECT_TRUE(testsupport::wait_until([&] { return link.BytesUp() == 28 && link.BytesDown() == 28; }, 1s))
      << link.BytesUp() << " up, " << link.BytesDown() << " down";
  EXPECT_EQ(link.Connections(), 1u);
  ::close(fd);
}

TEST(LinkProxy, TheRateCapPacesDelivery) {
  EchoServer echo;
  LinkProxy link(echo.port(), {.bytesPerSecond = 100'000});
  const int fd = Connect(link.port());
  const std::string block(200'000, 'x');
  const auto start = Clock::now();
  std::thread writer([&] { ::send(fd, block.data(), block.size(), MSG_NOSIGNAL); });
  const std::string back = ReadFor(fd, block.size(), 10s);
  const double took = Seconds(Clock::now() - start);
  writer.join();
  EXPECT_EQ(back.size(), block.size());
  // Each way is capped, the two run at once: 2 s for 200 KB at 100 KB/s.
  EXPECT_GE(took, 1.8);
  EXPECT_LT(took, 4.0);
  ::close(fd);
}

TEST(LinkProxy, ABlackHoleSwallowsBytesWithoutEndingTheConnection_ACutResetsIt) {
  EchoServer echo;
  LinkProxy link(echo.port(), {.delay = 20ms});
  const int fd = Connect(link.port());
  ASSERT_EQ(::send(fd, "one", 3, 0), 3);
  ASSERT_EQ(ReadFor(fd, 3, 3s), "one");

  link.SetBlackHole(true);
  ASSERT_EQ(::send(fd, "lost", 4, 0), 4);
  int last = 1;
  EXPECT_EQ(ReadFor(fd, 4, 500ms, &last), "");
  EXPECT_EQ(last, 1) << "no end of stream and no error reached the client";
  EXPECT_EQ(link.BytesUp(), 3u);  // "one" was echoed back: its count is in

  link.SetBlackHole(false);
  ASSERT_EQ(::send(fd, "two", 3, 0), 3);
  EXPECT_EQ(ReadFor(fd, 3, 3s), "two") << "the swallowed bytes never arrive";

  link.CutAll();
  last = 1;
  EXPECT_EQ(ReadFor(fd, 1, 3s, &last), "");
  EXPECT_EQ(last, -ECONNRESET);
  ::close(fd);

  // New connections go where the server is now.
  EchoServer other;
  link.SetServerPort(other.port());
  const int again = Connect(link.port());
  ASSERT_EQ(::send(again, "three", 5, 0), 5);
  EXPECT_EQ(ReadFor(again, 5, 3s), "three");
  EXPECT_EQ(other.accepted(), 1);
  EXPECT_EQ(link.Connections(), 2u);
  ::close(again);
}

}  // namespace
