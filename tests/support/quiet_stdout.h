#pragma once
// Parks standard output on /dev/null while alive (a line handler traces every frame there), for
// benchmarks that print their figures afterwards.

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

}  // namespace testsupport
