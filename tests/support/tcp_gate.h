#pragma once
// A gate in front of a TCP server, for tests that must decide when a client may reach it again:
//
//   testsupport::TcpGate gate(broker.port());   // open: connections are carried to the server
//   gate.Close();                               // new connections are refused (closed at once)
//   gate.Open();
//
// Bytes are carried as the server takes them: a server that stops reading holds the client up as
// it would directly. When either side ends, the other is ended too. One thread per direction of
// each connection; the destructor ends them all.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TcpGate {
 public:
  explicit TcpGate(int serverPort);
  ~TcpGate();
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  int port() const { return port_; }
  void Open() { open_ = true; }
  void Close() { open_ = false; }

 private:
  void serve();
  // Copies from `from` to `to` until either ends, then ends both.
  void pump(int from, int to);

  const int serverPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> open_{true};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards fds_ and pumps_
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread thread_;
};

}  // namespace testsupport
