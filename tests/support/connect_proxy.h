#pragma once
// A small HTTP CONNECT proxy on a free loopback port, in-process, for tests of clients that go
// through a proxy. It records each CONNECT request's head and every byte it carries towards the
// target, so a test can tell what crossed the proxy in the clear. It tunnels to loopback only; a
// name under ".test" (platform.test) stands for a host beyond the proxy and reaches loopback too,
// since a client never sends loopback addresses through a proxy.
//
//   testsupport::ConnectProxy proxy;              // answers 200 and tunnels
//   testsupport::ConnectProxy refusing(407);      // answers 407 and closes

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ConnectProxy {
 public:
  explicit ConnectProxy(int answer = 200);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string address() const;
  // The head (request line and header lines) of every request received, oldest first.
  std::vector<std::string> requests() const;
  // Everything the clients sent through the tunnels, concatenated.
  std::string carried() const;

 private:
  void serve();
  void tunnel(int client);

  const int answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::string carried_;                // guarded by mu_
  std::vector<std::thread> tunnels_;   // touched by the accept thread, joined by the destructor
  std::thread acceptor_;
};

}  // namespace testsupport
