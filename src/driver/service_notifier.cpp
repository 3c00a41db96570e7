/*
 * Tells the service manager about the process. The constructor reads the environment once,
 * connects a non-blocking datagram socket to NOTIFY_SOCKET, and takes half of WATCHDOG_USEC as the
 * ping interval. Notify sends each message as one datagram and retries on EINTR. Any setup step
 * that fails leaves fd_ at -1, which turns Notify into a successful no-op.
 */
#include "driver/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace driver {
namespace {

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, n);
  // Digits only: a sign, blanks or trailing text give nullopt.
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace

ServiceNotifier::ServiceNotifier(const EnvLookup& lookup) {
  // A null lookup falls back to the process environment.
  const EnvLookup env = lookup ? lookup : EnvLookup(processEnv);
  const auto path = env("NOTIFY_SOCKET");
  if (!path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only absolute paths and abstract names are the manager's; anything else is ignored.
  if ((*path)[0] != '/' && (*path)[0] != '@') return;
  // Rejecting a path as long as sun_path leaves room for the terminating NUL that the zeroed addr
  // supplies.
  if (path->size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path->data(), path->size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
  // An abstract name has its '@' replaced by a NUL, and its length counts no trailing NUL.
  if (addr.sun_path[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++length;  // the terminating NUL of a path
  }
  // SOCK_NONBLOCK keeps Notify from blocking, and SOCK_CLOEXEC keeps the socket out of child
  // processes.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;

  const auto usec = number(env("WATCHDOG_USEC"));
  const auto pid = number(env("WATCHDOG_PID"));
  // Example: WATCHDOG_USEC=30000000 gives a ping every 15 s; a WATCHDOG_PID naming another process
  // gives no ping.
  if (usec && *usec > 0 && (!pid || *pid == static_cast<std::uint64_t>(::getpid()))) {
    ping_ = std::chrono::microseconds(*usec / 2);
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Status ServiceNotifier::Notify(std::string_view state) const {
  if (fd_ < 0) return {};
  for (;;) {
    // Only a send of the whole message counts as success; an EINTR retries, and any other error is
    // returned with its text.
    if (::send(fd_, state.data(), state.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(state.size())) return {};
    if (errno != EINTR) return utils::Err(std::string("notify: ") + std::strerror(errno));
  }
}

}  // namespace driver
