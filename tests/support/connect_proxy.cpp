/*
 * Runs an HTTP CONNECT proxy in which an accept thread starts one tunnel thread per client. Each
 * tunnel reads and records the request head. It then either answers the configured status and
 * closes, or connects to a loopback target and relays bytes both ways, recording what the client
 * sends. Every thread polls with a short timeout, so the destructor's stop flag ends them before
 * it joins them.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

namespace {

constexpr int kPollMs = 50;  // how often blocked threads look at the stop flag

int connect_to(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Loopback only: anything else is refused. Names under the reserved ".test" domain stand for
  // hosts elsewhere that the proxy knows the way to: this machine, where the test's server runs.
  const bool elsewhere = host.size() > 5 && host.ends_with(".test");
  if (inet_pton(AF_INET, host == "localhost" || elsewhere ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; short writes loop, and any error
    // gives up silently.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

ConnectProxy::ConnectProxy(int answer) : answer_(answer) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 8);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  acceptor_.join();
  // Joined after the acceptor, so tunnels_ no longer grows while it is walked.
  for (auto& t : tunnels_) t.join();
  ::close(listener_);
}

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ConnectProxy::carried() const {
  std::lock_guard lock(mu_);
  return carried_;
}

void ConnectProxy::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client >= 0) tunnels_.emplace_back([this, client] { tunnel(client); });
  }
}

void ConnectProxy::tunnel(int client) {
  // The request head, read byte by byte so that nothing after it is taken.
  std::string head;
  char ch;
  // The head is capped at 8192 bytes and may be left incomplete if the client closes or the proxy
  // stops.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd p{client, POLLIN, 0};
    if (stopping_) break;
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (::recv(client, &ch, 1, 0) != 1) break;
    head += ch;
  }
  {
    std::lock_guard lock(mu_);
    // With no terminator, find gives npos and the whole partial head is recorded.
    requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
  }
  // "CONNECT host:port HTTP/1.1"
  int target = -1;
  if (head.rfind("CONNECT ", 0) == 0 && answer_ == 200) {
    // For "CONNECT platform.test:8883 HTTP/1.1" the authority is "platform.test:8883", and
    // rfind(':') splits it into the host and port 8883.
    const std::string authority = head.substr(8, head.find(' ', 8) - 8);
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos) target = connect_to(authority.substr(0, colon), std::atoi(authority.c_str() + colon + 1));
  }
  if (target < 0) {
    // A proxy made to answer 200 whose connect failed replies 502; any other answer is sent as
    // given, with no connect tried.
    const int status = answer_ == 200 ? 502 : answer_;
    send_all(client, "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  char buf[16384];
  bool open = true;
  while (open && !stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // POLLHUP or POLLERR make recv return zero or less, which closes both sides.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      // Only bytes from the client side go into carried_, so it shows what crossed towards the
      // target.
      if (i == 0) {
        std::lock_guard lock(mu_);
        carried_.append(buf, static_cast<std::size_t>(n));
      }
      send_all(i == 0 ? target : client, std::string(buf, static_cast<std::size_t>(n)));
    }
  }
  ::close(target);
  ::close(client);
}

}  // namespace testsupport
