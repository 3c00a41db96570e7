/*
 * Listens on a loopback port the kernel picks, and a background thread accepts one client and
 * appends everything it sends to a mutex-guarded buffer. This goes on until the client closes or
 * the destructor sets the stop flag.
 */
#include "support/byte_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

ByteRecorder::ByteRecorder() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero, so bind takes any free port, which getsockname then reads back into
  // port_.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    int client = -1;
    while (!stopping_) {
      pollfd p{client < 0 ? listener_ : client, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stopping_ even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      if (client < 0) {
        client = ::accept(listener_, nullptr, nullptr);
        continue;
      }
      char buf[4096];
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // End of stream or an error ends the thread: no second connection is ever accepted.
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    if (client >= 0) ::close(client);
  });
}

ByteRecorder::~ByteRecorder() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string ByteRecorder::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool ByteRecorder::sawTlsHandshake() const {
  const std::string r = received();
  return r.size() >= 3 && r[0] == 0x16 && r[1] == 0x03;
}

}  // namespace testsupport
