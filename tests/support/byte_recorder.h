#pragma once
// A loopback port that takes one connection and keeps every byte the client sends, answering
// nothing: shows what a client puts on the wire before any answer (a TLS ClientHello, or plain text).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class ByteRecorder {
 public:
  ByteRecorder();
  ~ByteRecorder();
  ByteRecorder(const ByteRecorder&) = delete;
  ByteRecorder& operator=(const ByteRecorder&) = delete;

  int port() const { return port_; }
  std::string received() const;
  // True when what arrived starts as a TLS handshake record.
  bool sawTlsHandshake() const;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace testsupport
