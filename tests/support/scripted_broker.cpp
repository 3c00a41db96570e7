/*
 * Serves a scripted fake broker on a loopback listener. A server thread accepts each connection
 * and reads its first packet as the connect. It records the peer and that packet under the mutex,
 * then runs the script on the same thread, so connections are handled one at a time. Packets are
 * framed by an MQTT-style fixed header: one type byte, then a remaining length in 7-bit groups.
 */
#include "support/scripted_broker.h"

#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// The length of the whole packet at the front of `b`, or 0 while its header is incomplete.
std::size_t PacketLength(const std::string& b) {
  // Bytes 0x30 0xC1 0x02 give 0x41 + (2<<7) = 321 remaining after a 3-byte header, so the length
  // is 324. A fourth length byte still marked as continuing returns 0.
  std::size_t remaining = 0;
  for (std::size_t at = 1, shift = 0; at < b.size() && at <= 4; ++at, shift += 7) {
    const auto byte = static_cast<unsigned char>(b[at]);
    remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return at + 1 + remaining;
  }
  return 0;
}

}  // namespace

bool ScriptedPeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ScriptedPeer::ReadPacket(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Complete once the header is decoded and the whole length is buffered; extra bytes stay for
    // the next call.
    if (const std::size_t length = PacketLength(buffer_); length > 0 && buffer_.size() >= length) {
      std::string packet = buffer_.substr(0, length);
      buffer_.erase(0, length);
      return packet;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    // On a time-out or an interrupted poll, loop back to check the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An orderly close or an error returns empty, the same as a time-out.
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// shutdown rather than close: a blocked read wakes up, while the fd stays open until the
// destructor closes it.
void ScriptedPeer::Close() { (void)::shutdown(fd_, SHUT_RDWR); }

ScriptedBroker::ScriptedBroker(Script script) : script_(std::move(script)) {
  listener_ = listen_loopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

ScriptedBroker::~ScriptedBroker() {
  stopping_.store(true);
  // The thread sees stopping_ within one 50 ms poll, but a script still running holds up the join
  // until it returns.
  thread_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  // Each peer recorded here is closed exactly once, after the thread has ended.
  for (ScriptedPeer& p : peers_) ::close(p.fd());
}

std::vector<std::string> ScriptedBroker::connects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

void ScriptedBroker::serve() {
  while (!stopping_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    ScriptedPeer peer(fd);
    // Recorded even when empty, that is, when no complete packet arrived in time.
    std::string connect = peer.ReadPacket();
    {
      std::lock_guard lock(mutex_);
      peers_.push_back(peer);
      connects_.push_back(std::move(connect));
    }
    // Runs on the serving thread, so the next accept waits until the script returns.
    script_(peer);
  }
}

}  // namespace testsupport
