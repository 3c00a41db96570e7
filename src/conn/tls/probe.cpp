/*
 * Makes a throwaway TLS handshake to name why another client's handshake fails. connect_to tries
 * each resolved address with a non-blocking connect and hands the first connected socket to Probe.
 * Probe sets up OpenSSL through ConfigureClient and PrepareSession, then drives SSL_connect,
 * polling in whichever direction OpenSSL asks. One steady-clock deadline, fixed at the start,
 * bounds every poll.
 */
#include "conn/tls/probe.h"

#include "conn/tls/client_context.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tls {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a descriptor and closes it on destruction; -1 means none.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Milliseconds left for poll, clamped to 0, so a deadline that has passed polls without waiting
// and reads as a timeout.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A non-blocking socket connected to host:port before `deadline`.
utils::Status connect_to(const std::string& host, int port, Clock::time_point deadline, Fd& out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return utils::Err(std::string("lookup: ") + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string failure = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Each candidate socket is closed at the end of its iteration unless it is handed to `out`.
    Fd s{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (s.fd < 0) continue;
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      failure = std::strerror(errno);
      continue;
    }
    pollfd p{s.fd, POLLOUT, 0};
    // A timeout or a poll error ends the whole attempt; later addresses are not tried.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return utils::Err("connect: timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      failure = std::strerror(err);
      continue;
    }
    // Hands the socket to `out`; `s` takes out's former descriptor (-1 for a fresh Fd), so its
    // destructor closes nothing.
    std::swap(out.fd, s.fd);
    return {};
  }
  return utils::Err("connect: " + failure);
}

}  // namespace

utils::Status Probe(const std::string& host, int port, const Options& options, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Fd sock;
  if (auto c = connect_to(host, port, deadline, sock); !c) return c;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return utils::Err(LastError("cannot create a TLS context"));
  if (auto c = ConfigureClient(ctx.get(), options); !c) return c;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return utils::Err(LastError("cannot create a TLS session"));
  if (auto p = PrepareSession(ssl.get(), host, options); !p) return p;
  SSL_set_fd(ssl.get(), sock.fd);
  for (;;) {
    // Clears OpenSSL's error queue so that SSL_get_error judges only this call.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (why == SSL_ERROR_WANT_READ) events = POLLIN;
    if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Any result other than a wait, such as a protocol or verification failure, ends the probe
    // with HandshakeStopped's text.
    if (events == 0) return utils::Err(HandshakeStopped(ssl.get(), why));
    pollfd p{sock.fd, events, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return utils::Err("handshake timed out");
  }
  SSL_shutdown(ssl.get());
  return {};
}

}  // namespace tls
