#include "conn/mqtt/stream.h"

#include "conn/tls/client_context.h"

#include <openssl/err.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

// A TLS reader waits in slices this long: a writer's SSL call may have taken incoming bytes into
// the session's buffer, where poll cannot see them.
constexpr auto kTlsReadSlice = 200ms;

int RemainingMs(Stream::Clock::time_point deadline) {
  const auto left = deadline - Stream::Clock::now();
  if (left <= Stream::Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

utils::Error PortError(std::string text) { return utils::Err(utils::ErrorKind::kPort, std::move(text)); }
utils::Error Timeout(std::string text) { return utils::Err(utils::ErrorKind::kTimeout, std::move(text)); }

using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// What waiting on a descriptor came to.
enum class Waited { kReady, kTimedOut, kCancelled };

// Waits for `events` on `fd` until `deadline`, or until `cancel` (an eventfd, -1 for none) is
// signalled.
Waited WaitFor(int fd, short events, Stream::Clock::time_point deadline, int cancel) {
  pollfd p[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(p, cancel >= 0 ? 2 : 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (cancel >= 0 && p[1].revents != 0) return Waited::kCancelled;
    if (rc == 0) return Waited::kTimedOut;
    return Waited::kReady;  // ready, or an error the next call reports
  }
}

// A name lookup in progress on a thread of its own. The waiter and the thread share it: a lookup
// the waiter gave up on finishes alone and frees its answer.
struct Lookup {
  std::mutex mutex;
  bool done = false;        // guarded by mutex, with the two below
  int rc = 0;
  addrinfo* found = nullptr;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // signalled once done
  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
    if (wake >= 0) ::close(wake);
  }
};

// host's addresses for port. A numeric address needs no lookup; a name is looked up on a thread of
// its own, so that the wait ends at `deadline` or when `cancel` is signalled whatever the resolver
// does (the system's lookup takes no deadline).
utils::Result<Addresses> Resolve(const std::string& host, int port, Stream::Clock::time_point deadline, int cancel) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) return Addresses(found, &::freeaddrinfo);
  auto lookup = std::make_shared<Lookup>();
  if (lookup->wake < 0) return PortError(std::string("lookup: ") + std::strerror(errno));
  try {
    std::thread([lookup, host, service] {
      addrinfo h{};
      h.ai_socktype = SOCK_STREAM;
      addrinfo* answer = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &h, &answer);
      {
        const std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->found = answer;
        lookup->done = true;
      }
      const std::uint64_t one = 1;
      (void)::write(lookup->wake, &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return PortError(std::string("lookup: ") + e.what());
  }
  const Waited waited = WaitFor(lookup->wake, POLLIN, deadline, cancel);
  const std::lock_guard lock(lookup->mutex);
  if (!lookup->done) {
    if (waited == Waited::kCancelled) return PortError("lookup: cancelled");
    return Timeout("lookup: timed out");
  }
  if (lookup->rc != 0) return PortError(std::string("lookup: ") + ::gai_strerror(lookup->rc));
  return Addresses(std::exchange(lookup->found, nullptr), &::freeaddrinfo);
}

// A socket connected to one of host's addresses before `deadline`, or an error; `cancel` signalled
// ends the attempt at once.
utils::Result<int> ConnectTcp(const std::string& host, int port, Stream::Clock::time_point deadline, int cancel) {
  auto resolved = Resolve(host, port, deadline, cancel);
  if (!resolved) return resolved.failure();
  const Addresses found = std::move(*resolved);
  std::string failure = "no address";
  int connected = -1;
  for (addrinfo* a = found.get(); a != nullptr && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = std::strerror(errno);
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      failure = std::strerror(errno);
      ::close(fd);
      continue;
    }
    const Waited waited = WaitFor(fd, POLLOUT, deadline, cancel);
    int err = 0;
    socklen_t length = sizeof err;
    if (waited == Waited::kCancelled) {
      ::close(fd);
      return PortError("connect: cancelled");
    }
    if (waited == Waited::kTimedOut) {
      err = ETIMEDOUT;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
      err = errno;
    }
    if (err != 0) {
      failure = std::strerror(err);
      ::close(fd);
      if (waited == Waited::kTimedOut) break;  // the deadline has passed for every other address too
      continue;
    }
    connected = fd;
  }
  if (connected < 0) return PortError("connect: " + failure);
  const int one = 1;
  (void)::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connected;
}

}  // namespace

utils::Result<std::unique_ptr<Stream>> Stream::Open(const std::string& host, int port, const tls::Options& options,
                                                    Clock::time_point deadline, int cancel) {
  auto fd = ConnectTcp(host, port, deadline, cancel);
  if (!fd) return fd.failure();
  if (!options.enabled) return std::unique_ptr<Stream>(new Stream(*fd, nullptr, nullptr));
  // OpenSSL writes with write(2): a peer gone away would raise SIGPIPE and end the process.
  static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // A session takes its context's settings when it is made: configure first.
  utils::Status configured =
      ctx != nullptr ? tls::ConfigureClient(ctx, options) : utils::Status(PortError(tls::LastError("cannot create a TLS context")));
  SSL* ssl = configured && ctx != nullptr ? SSL_new(ctx) : nullptr;
  // Owned from here on: the destructor frees the session, the context and the socket.
  std::unique_ptr<Stream> stream(new Stream(*fd, ctx, ssl));
  if (!configured) return configured.failure();
  if (ssl == nullptr) return PortError(tls::LastError("cannot create a TLS session"));
  if (auto p = tls::PrepareSession(ssl, host, options); !p) return p.failure();
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl, *fd);
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int why = SSL_get_error(ssl, rc);
    short events = 0;
    if (why == SSL_ERROR_WANT_READ) events = POLLIN;
    if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return PortError(tls::HandshakeStopped(ssl, why));
    const Waited waited = WaitFor(*fd, events, deadline, cancel);
    if (waited == Waited::kCancelled) return PortError("handshake cancelled");
    if (waited == Waited::kTimedOut) return Timeout("handshake timed out");
  }
  return stream;
}

Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ::close(fd_);
}

void Stream::Shutdown() {
  shut_.store(true);
  (void)::shutdown(fd_, SHUT_RDWR);
}

bool Stream::wait(short events, Clock::time_point deadline) const {
  return WaitFor(fd_, events, deadline, -1) != Waited::kTimedOut;
}

utils::Status Stream::Write(std::span<const iovec> parts, Clock::duration stall, bool more) {
  if (shut_.load()) return PortError("connection closed");
  return ssl_ != nullptr ? writeTls(parts, stall) : writePlain(parts, stall, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

void Stream::moved(std::size_t n) {
  written_.fetch_add(n);
  progress_.store(Clock::now().time_since_epoch().count());
}

std::uint64_t Stream::BytesAcknowledged() const {
  int queued = 0;
  const std::uint64_t written = written_.load();
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  const auto q = static_cast<std::uint64_t>(queued);
  return q >= written ? 0 : written - q;
}

void Stream::Push() {
  // Turning TCP_NODELAY on (it is on already) sends the queued bytes at once.
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

utils::Status Stream::writePlain(std::span<const iovec> parts, Clock::duration stall, int flags) {
  Clock::time_point last = Clock::now();  // when bytes last moved, or the write began
  iovec left[4];
  std::size_t count = std::min<std::size_t>(parts.size(), std::size(left));
  std::copy_n(parts.begin(), count, left);
  iovec* first = left;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = first;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return PortError(std::strerror(errno));
      if (!wait(POLLOUT, last + stall)) return Timeout("write timed out");
      if (shut_.load()) return PortError("connection closed");
      continue;
    }
    auto written = static_cast<std::size_t>(n);
    moved(written);
    last = Clock::now();
    while (count > 0 && written >= first->iov_len) {
      written -= first->iov_len;
      ++first;
      --count;
    }
    if (count > 0) {
      first->iov_base = static_cast<char*>(first->iov_base) + written;
      first->iov_len -= written;
    }
  }
  return {};
}

utils::Status Stream::writeTls(std::span<const iovec> parts, Clock::duration stall) {
  tlsOut_.clear();
  Clock::time_point last = Clock::now();  // when bytes last moved, or the write began
  for (const iovec& part : parts) tlsOut_.append(static_cast<const char*>(part.iov_base), part.iov_len);
  std::size_t done = 0;
  while (done < tlsOut_.size()) {
    int rc = 0;
    int why = SSL_ERROR_NONE;
    {
      std::lock_guard lock(sslMutex_);
      ERR_clear_error();
      rc = SSL_write(ssl_, tlsOut_.data() + done, static_cast<int>(std::min<std::size_t>(tlsOut_.size() - done, 1 << 30)));
      if (rc <= 0) why = SSL_get_error(ssl_, rc);
    }
    if (rc > 0) {
      done += static_cast<std::size_t>(rc);
      moved(static_cast<std::size_t>(rc));
      last = Clock::now();
      continue;
    }
    short events = 0;
    if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (why == SSL_ERROR_WANT_READ) events = POLLIN;
    if (events == 0) return PortError(tls::LastError("TLS write failed"));
    if (!wait(events, last + stall)) return Timeout("write timed out");
    if (shut_.load()) return PortError("connection closed");
  }
  return {};
}

utils::Result<std::size_t> Stream::ReadSome(char* out, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (shut_.load()) return PortError("connection closed");
    short events = POLLIN;
    if (ssl_ == nullptr) {
      const ssize_t n = ::recv(fd_, out, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return PortError("end of stream");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return PortError(std::strerror(errno));
    } else {
      int rc = 0;
      int why = SSL_ERROR_NONE;
      {
        std::lock_guard lock(sslMutex_);
        ERR_clear_error();
        rc = SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (rc <= 0) why = SSL_get_error(ssl_, rc);
      }
      if (rc > 0) return static_cast<std::size_t>(rc);
      if (why == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (why != SSL_ERROR_WANT_READ) {
        return PortError(why == SSL_ERROR_ZERO_RETURN ? "end of stream" : tls::LastError("TLS read failed"));
      }
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::size_t{0};
    const Clock::time_point until = ssl_ != nullptr ? std::min(deadline, now + kTlsReadSlice) : deadline;
    if (!wait(events, until) && until == deadline) return std::size_t{0};
  }
}

}  // namespace mqtt
