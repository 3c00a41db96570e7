#pragma once
// A connected pair of pseudo-terminals made by socat: bytes written to one end come out of the
// other, like two ends of a serial cable. Baud rate and parity timing are ignored.

#include "support/process.h"

#include <memory>
#include <string>

namespace testsupport {

class PtyPair {
 public:
  // Starts socat and waits (up to 5 s) until both link files exist.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return ok_; }
  // Paths of the two ends (symbolic links to /dev/pts/N).
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // Stops socat by PID: both ends hang up.
  void stop();

 private:
  TempDir dir_;
  std::string a_;
  std::string b_;
  Process socat_;
  bool ok_ = false;
};

}  // namespace testsupport
