/*
 * Starts socat joining two raw pseudo-terminals linked inside a temp dir, and marks the pair
 * usable once both links appear.
 */
#include "support/pty_pair.h"

#include <chrono>

#include <sys/stat.h>

namespace testsupport {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

PtyPair::PtyPair() : a_(dir_.file("a")), b_(dir_.file("b")) {
  socat_ = Process({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
  ok_ = wait_until([&] { return Exists(a_) && Exists(b_); }, std::chrono::seconds(5));
}

PtyPair::~PtyPair() { stop(); }

void PtyPair::stop() {
  // Skipped when no child exists (pid -1).
  if (socat_.pid() > 0) socat_.stop();
}

}  // namespace testsupport
