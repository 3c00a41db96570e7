/*
 * Forwards TCP connections from a loopback listener to a server port, with one accepting thread
 * and two copying threads per connection. serve polls the listener and, while open_ is set, dials
 * the server; when the gate is closed or the dial fails, it closes the client at once. pump copies
 * one direction and shuts down both sockets when its side ends, which also ends the opposite pump.
 * The destructor stops and joins the accept thread before it joins the pumps, so no new pump can
 * appear while they are joined.
 */
#include "support/tcp_gate.h"

#include "support/process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

TcpGate::TcpGate(int serverPort) : serverPort_(serverPort) {
  listener_ = listen_loopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

TcpGate::~TcpGate() {
  stopping_ = true;
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : pumps_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

void TcpGate::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout lets the loop see stopping_ within one poll period instead of blocking in
    // accept.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = -1;
    if (open_) server = connect_loopback(serverPort_);
    if (server < 0) {
      ::close(client);  // closed: the client sees its connection end at once
      continue;
    }
    std::lock_guard lock(mutex_);
    fds_.push_back(client);
    fds_.push_back(server);
    pumps_.emplace_back([this, client, server] { pump(client, server); });
    pumps_.emplace_back([this, client, server] { pump(server, client); });
  }
}

void TcpGate::pump(int from, int to) {
  char buffer[16384];
  while (!stopping_) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    ssize_t sent = 0;
    while (sent < n) {
      const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += w;
    }
    // A short send means `to` failed, so the pair is torn down rather than losing bytes silently.
    if (sent < n) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace testsupport
