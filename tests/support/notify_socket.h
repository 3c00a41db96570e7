#pragma once
// Test support: the service manager's side of the notify protocol, a unix datagram socket that
// collects what a process sends to NOTIFY_SOCKET.

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class NotifySocket {
 public:
  // Binds a fresh socket under `dir`.
  explicit NotifySocket(const std::string& dir);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value for NOTIFY_SOCKET.
  const std::string& path() const { return path_; }
  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for a datagram equal to `text`, dropping the others; false when none came.
  bool await(const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace testsupport
