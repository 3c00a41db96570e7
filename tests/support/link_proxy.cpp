#include "support/link_proxy.h"

#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;  // a side is not read while more than this waits
constexpr std::size_t kReadSize = 64 * 1024;

void signal(int eventFd) {
  const std::uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
  std::uint64_t value = 0;
  (void)!::read(eventFd, &value, sizeof value);
}

// Closes with an RST instead of a FIN.
void reset(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

void prepare(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // the delay is ours, not Nagle's
}

struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;  // empty: the end of the stream
  std::size_t offset = 0;
};

// One direction of a carried connection.
struct Direction {
  int from = -1;
  int to = -1;
  std::atomic<std::uint64_t>* delivered = nullptr;
  std::deque<Chunk> queue;
  std::size_t queued = 0;    // bytes in queue
  bool readEnded = false;    // `from` said end of stream (or failed)
  bool done = false;         // its end was delivered (or swallowed): nothing more goes this way
  bool awaitWritable = false;
  Clock::time_point paceAt{};  // the rate cap: the next byte leaves no earlier
};

enum class Step { kGoOn, kReset };

}  // namespace

struct LinkProxy::Carried {
  int client = -1;
  int server = -1;
  int wake = -1;
  std::atomic<bool> cut{false};
  std::atomic<bool> finished{false};
  std::thread thread;
};

LinkProxy::LinkProxy(int serverPort) : LinkProxy(serverPort, Options{}) {}

LinkProxy::LinkProxy(int serverPort, Options options) : options_(options), serverPort_(serverPort) {
  listener_ = listen_loopback(&port_);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { serve(); });
}

LinkProxy::~LinkProxy() {
  stopping_ = true;
  signal(wake_);
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& c : carried_) signal(c->wake);
  for (auto& c : carried_) {
    c->thread.join();
    ::close(c->wake);
  }
  ::close(listener_);
  ::close(wake_);
}

void LinkProxy::CutAll() {
  std::lock_guard lock(mutex_);
  for (auto& c : carried_) {
    c->cut = true;
    signal(c->wake);
  }
}

void LinkProxy::serve() {
  while (!stopping_) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || stopping_) continue;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    const int server = connect_loopback(serverPort_);
    if (server < 0) {
      reset(client);  // nobody there: the client's connection ends at once
      ++connections_;
      continue;
    }
    prepare(client);
    prepare(server);
    auto c = std::make_unique<Carried>();
    c->client = client;
    c->server = server;
    c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Carried& carried = *c;
    std::lock_guard lock(mutex_);
    for (auto it = carried_.begin(); it != carried_.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        ::close((*it)->wake);
        it = carried_.erase(it);
      } else {
        ++it;
      }
    }
    carried_.push_back(std::move(c));
    carried.thread = std::thread([this, &carried] { carry(carried); });
    // Counted once CutAll can reach it: a caller that reads Connections() and then cuts them all
    // must never count a connection that outlives the cut.
    ++connections_;
  }
}

void LinkProxy::carry(Carried& c) {
  Direction up, down;
  up.from = c.client;
  up.to = c.server;
  up.delivered = &bytesUp_;
  down.from = c.server;
  down.to = c.client;
  down.delivered = &bytesDown_;
  Direction* const directions[2] = {&up, &down};
  std::vector<char> buffer(kReadSize);
  const auto rate = options_.bytesPerSecond;
  // Bytes a single write may carry under the rate cap: about 10 ms worth, so the pace stays even.
  const std::size_t slice = rate == 0 ? kReadSize : std::max<std::size_t>(1, rate / 100);

  // Writes what is due in `d`; kReset when the receiving side failed.
  auto deliver = [&](Direction& d, Clock::time_point now) {
    d.awaitWritable = false;
    while (!d.queue.empty() && d.queue.front().due <= now) {
      Chunk& chunk = d.queue.front();
      if (blackHole_) {
        if (chunk.bytes.empty()) d.done = true;  // swallowed: the other side never hears of it
        d.queued -= chunk.bytes.size() - chunk.offset;
        d.queue.pop_front();
        continue;
      }
      if (chunk.bytes.empty()) {
        ::shutdown(d.to, SHUT_WR);
        d.done = true;
        d.queue.pop_front();
        continue;
      }
      if (rate != 0 && d.paceAt > now) break;
      const std::size_t n = std::min(chunk.bytes.size() - chunk.offset, slice);
      const ssize_t w = ::send(d.to, chunk.bytes.data() + chunk.offset, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          d.awaitWritable = true;
          break;
        }
        return Step::kReset;
      }
      *d.delivered += static_cast<std::uint64_t>(w);
      chunk.offset += static_cast<std::size_t>(w);
      d.queued -= static_cast<std::size_t>(w);
      if (rate != 0) {
        d.paceAt = std::max(d.paceAt, now) +
                   std::chrono::nanoseconds(static_cast<std::int64_t>(w) * 1'000'000'000 / static_cast<std::int64_t>(rate));
      }
      if (chunk.offset == chunk.bytes.size()) d.queue.pop_front();
    }
    return Step::kGoOn;
  };

  // Reads what `d.from` has; kReset when it failed (its peer reset it).
  auto take = [&](Direction& d, Clock::time_point now) {
    const ssize_t n = ::recv(d.from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Step::kGoOn;
      if (!blackHole_) return Step::kReset;
    }
    if (n <= 0) d.readEnded = true;
    if (blackHole_) {
      if (n <= 0) d.done = true;  // swallowed like the bytes: the other side hears nothing
      return Step::kGoOn;
    }
    Chunk chunk;
    chunk.due = now + options_.delay;
    chunk.bytes.assign(buffer.data(), buffer.data() + n);
    d.queued += static_cast<std::size_t>(n);
    d.queue.push_back(std::move(chunk));
    return Step::kGoOn;
  };

  bool resetBoth = false;
  while (!(up.done && down.done)) {
    if (stopping_ || c.cut) {
      resetBoth = true;
      break;
    }
    auto now = Clock::now();
    if (deliver(up, now) == Step::kReset || deliver(down, now) == Step::kReset) {
      resetBoth = true;
      break;
    }
    // What to wait for: either side readable (unless its queue is full), a blocked write, or the next
    // chunk falling due.
    short events[2] = {0, 0};  // client, server
    std::optional<Clock::time_point> next;
    for (int i = 0; i < 2; ++i) {
      Direction& d = *directions[i];
      if (!d.readEnded && d.queued <= kQueueLimit) events[i] |= POLLIN;
      if (d.awaitWritable) {
        events[1 - i] |= POLLOUT;
      } else if (!d.queue.empty()) {
        Clock::time_point at = d.queue.front().due;
        if (rate != 0 && !d.queue.front().bytes.empty()) at = std::max(at, d.paceAt);
        if (!next || at < *next) next = at;
      }
    }
    pollfd p[3] = {{c.client, events[0], 0}, {c.server, events[1], 0}, {c.wake, POLLIN, 0}};
    timespec timeout{};
    timespec* wait = nullptr;
    if (next) {
      const auto left = std::max(Clock::duration::zero(), *next - now);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      wait = &timeout;
    }
    if (::ppoll(p, 3, wait, nullptr) < 0 && errno != EINTR) {
      resetBoth = true;
      break;
    }
    if (p[2].revents & POLLIN) drain(c.wake);
    now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (events[i] & POLLIN) != 0) {
        if (take(*directions[i], now) == Step::kReset) resetBoth = true;
      }
    }
    if (resetBoth) break;
  }
  if (resetBoth) {
    reset(c.client);
    reset(c.server);
  } else {
    ::close(c.client);
    ::close(c.server);
  }
  c.finished = true;
}

}  // namespace testsupport
