/*
 * Opens a TCP connection to `host_`:`port_` within a single deadline. Resolve turns the host into
 * endpoints, a literal address at once or a name through the asynchronous resolver, and Connect
 * tries them in order; the first that connects becomes `fd_`. Write and ReadSome loop over send
 * and recv, waiting in WaitFor whenever the socket would block, and MillisUntil bounds every wait
 * by the caller's deadline. When recv reports end of stream or a socket call fails outright,
 * Broken closes the connection, so IsOpen turns false and the next Open connects again.
 */
#include "rtu/tcp_transport.h"

#include "rtu/line_address.h"
#include "rtu/serial_port.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtu {
namespace {

using Clock = Transport::Clock;

// Rounds up, so 0.4 ms left polls for 1 ms rather than 0, which would spin until the deadline.
// Clamps to 2^30 ms to fit poll's int, and gives 0 once the deadline has passed.
int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` until `deadline`; the events that occurred, 0 on time-out.
utils::Result<short> WaitFor(int fd, short events, Clock::time_point deadline) {
  // A poll that ends early is repeated with the time that is left. Only a real `Clock::now() >=
  // deadline` counts as a time-out, and EINTR retries.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return p.revents;
    if (n == 0) {
      if (Clock::now() >= deadline) return static_cast<short>(0);
      continue;
    }
    if (errno != EINTR) return utils::Err(utils::ErrorKind::kPort, "tcp: poll: " + ErrnoText(errno));
  }
}

// Holds its own copy of the address, so it stays valid after freeaddrinfo releases the list.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
};

std::vector<Endpoint> Endpoints(const addrinfo* list) {
  std::vector<Endpoint> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // An address larger than `sockaddr_storage` could not be copied whole and is skipped.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    e.family = a->ai_family;
    out.push_back(e);
  }
  return out;
}

// A name lookup running in the C library's resolver threads.
struct Lookup {
  std::string host, service;
  addrinfo hints{};
  gaicb request{};
};

// The addresses of `host`: a numeric address at once, a name through the resolver, given up at
// `deadline`.
utils::Result<std::vector<Endpoint>> Resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  const std::string where = HostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric-only first: a literal IPv4 or IPv6 address resolves here without any lookup or thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    auto out = Endpoints(found);
    ::freeaddrinfo(found);
    return out;
  }

  // On the heap because `request` points into `host`, `service` and `hints`: the block must not
  // move and may have to outlive this call.
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: on a machine with loopback only it would hide "localhost".
  lookup->hints.ai_flags = AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[1] = {&lookup->request};
  // GAI_NOWAIT returns at once; the loop below polls gai_error until the lookup finishes or the
  // deadline passes.
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return utils::Err(utils::ErrorKind::kPort, "tcp: resolve " + where + ": " + ::gai_strerror(rc));
  }
  int rc = EAI_INPROGRESS;
  while ((rc = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      // EAI_CANCELED means the request is gone, and the unique_ptr frees the block as usual.
      if (::gai_cancel(&lookup->request) != EAI_CANCELED) {
        // Still running in a resolver thread, which writes into the request when it finishes:
        // leave that small block to it.
        (void)lookup.release();
      }
      return utils::Err(utils::ErrorKind::kTimeout, "tcp: resolve " + where + ": timeout");
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits the time left into a timespec: 1.5 s left gives {1, 500000000}. gai_suspend returns
    // early on completion or a signal, and the loop checks again.
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    (void)::gai_suspend(list, 1, &wait);
  }
  if (rc != 0) return utils::Err(utils::ErrorKind::kPort, "tcp: resolve " + where + ": " + ::gai_strerror(rc));
  auto out = Endpoints(lookup->request.ar_result);
  ::freeaddrinfo(lookup->request.ar_result);
  return out;
}

// A connected non-blocking socket to `e`, or the failure.
utils::Result<int> Connect(const Endpoint& e, const std::string& where, Clock::time_point deadline) {
  const int fd = ::socket(e.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Err(utils::ErrorKind::kPort, "tcp: socket: " + ErrnoText(errno));
  // Closes the socket before building the error, so no failure path after socket() keeps a
  // descriptor.
  auto fail = [&](int err) {
    ::close(fd);
    return utils::Err(utils::ErrorKind::kPort, "tcp: connect " + where + ": " + ErrnoText(err));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) != 0) {
    // For a non-blocking socket, EINPROGRESS (and EINTR) mean the connect goes on in the
    // background; writability marks its end.
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
    auto ready = WaitFor(fd, POLLOUT, deadline);
    if (!ready) {
      ::close(fd);
      return ready.failure();
    }
    if (*ready == 0) {
      ::close(fd);
      return utils::Err(utils::ErrorKind::kTimeout, "tcp: connect " + where + ": timeout");
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt is over. SO_ERROR tells whether it succeeded (0) or why it
    // did not, for example ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

TcpTransport::TcpTransport(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

TcpTransport::~TcpTransport() { (void)Close(); }

utils::Status TcpTransport::Open(Clock::time_point deadline) {
  (void)Close();
  auto endpoints = Resolve(host_, port_, deadline);
  if (!endpoints) return endpoints.failure();
  const std::string where = HostPort(host_, port_);
  // Stays the result when resolution returns no endpoint at all.
  utils::Error last = utils::Err(utils::ErrorKind::kPort, "tcp: resolve " + where + ": no address");
  for (const Endpoint& e : *endpoints) {
    auto fd = Connect(e, where, deadline);
    if (fd) {
      fd_ = *fd;
      return {};
    }
    last = fd.failure();
    // The deadline is shared by all addresses: after a time-out, the ones left would have no time.
    if (last.kind == utils::ErrorKind::kTimeout) break;
  }
  return last;
}

utils::Status TcpTransport::Close() {
  if (fd_ < 0) return {};
  // Taken out of `fd_` before close, so the transport reads as closed whatever close reports.
  const int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error; retrying could close a reused one.
  if (::close(fd) != 0 && errno != EINTR) return utils::Err(utils::ErrorKind::kPort, "close: " + ErrnoText(errno));
  return {};
}

utils::Error TcpTransport::Broken(utils::Error error) {
  (void)Close();
  return error;
}

utils::Status TcpTransport::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  if (fd_ < 0) return utils::Err(utils::ErrorKind::kPort, "tcp: connection is closed");
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      return Broken(utils::Err(utils::ErrorKind::kPort, "tcp: write: " + ErrnoText(errno)));
    }
    // EAGAIN means the send buffer is full: wait for room, then send what is left of `bytes`.
    auto ready = WaitFor(fd_, POLLOUT, deadline);
    if (!ready) return ready.failure();
    if (*ready == 0) return utils::Err(utils::ErrorKind::kTimeout, "tcp: write timeout");
  }
  return {};
}

utils::Result<std::size_t> TcpTransport::ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline) {
  if (fd_ < 0) return utils::Err(utils::ErrorKind::kPort, "tcp: connection is closed");
  // Wait first: an answer is never there the moment its request has left.
  for (;;) {
    auto events = WaitFor(fd_, POLLIN, deadline);
    if (!events) return events.failure();
    if (*events == 0) return utils::Err(utils::ErrorKind::kTimeout, "tcp: read timeout");
    // After a wake-up that brings no data, recv gives EAGAIN and the loop waits again.
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    // Zero bytes is the peer's orderly shutdown, reported with the same "EOF" text as a serial
    // port.
    if (n == 0) return Broken(utils::Err(utils::ErrorKind::kPort, "EOF"));
    if (errno == EAGAIN || errno == EINTR) continue;
    return Broken(utils::Err(utils::ErrorKind::kPort, "tcp: read: " + ErrnoText(errno)));
  }
}

void TcpTransport::DropInput() {
  std::uint8_t sink[512];
  // Reads without waiting until EAGAIN shows the queue is empty. After Close sets `fd_` to -1, the
  // loop ends.
  while (fd_ >= 0) {
    const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // The peer has closed (or reset) the connection while it was idle.
    (void)Close();
  }
}

}  // namespace rtu
