#pragma once
// The byte stream to the broker: a non-blocking TCP socket, optionally under TLS (OpenSSL, set up
// by conn/tls as every link does). Every wait is a poll with a deadline.
//
// Threads: one reader (ReadSome) and one writer at a time (Write; the caller serialises whole
// packets) may use it together, and Shutdown may come from any thread. Under TLS the one SSL
// object is shared by reader and writer: each SSL call is made under `sslMutex_`, which is never
// held while waiting in poll.

#include "conn/tls/tls_options.h"
#include "utils/result.h"

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace mqtt {

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // Looks host up (the host text as given: a name, an IPv4 or a bare IPv6 literal), connects to
  // port and, with `options.enabled`, shakes hands, all before `deadline`; `cancel` (an eventfd, -1
  // for none) signalled ends the attempt at once, whichever step it is in. The error says what
  // failed ("connect: Connection refused", "lookup: timed out", "connect: cancelled", ...); callers
  // report their own text.
  static utils::Result<std::unique_ptr<Stream>> Open(const std::string& host, int port, const tls::Options& options,
                                                     Clock::time_point deadline, int cancel = -1);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Writes all of `parts` (at most four), in order, before `deadline`. Errors: kTimeout when the peer did not take
  // them in time (part of them may be written: the stream is then unusable), kPort when it broke.
  // `more` (plain TCP only): more is coming at once, so the kernel may hold these bytes back to go
  // with it (MSG_MORE) until a write without it or Push.
  utils::Status Write(std::span<const iovec> parts, Clock::time_point deadline, bool more = false);
  // Sends what writes with `more` left held back. Plain TCP only.
  void Push();
  bool Tls() const { return ssl_ != nullptr; }
  // Reads what has arrived into `out`, waiting for something until `deadline`. 0: nothing came in
  // time. Error kPort: end of stream, failure, or Shutdown.
  utils::Result<std::size_t> ReadSome(char* out, std::size_t size, Clock::time_point deadline);
  // Ends both directions at once: blocked reads and writes return with an error. Thread-safe; the
  // descriptor stays open until the destructor.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

  // The socket, for socket options (TCP_CORK); never read or written past this class.
  int fd() const { return fd_; }

 private:
  Stream(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  utils::Status writePlain(std::span<const iovec> parts, Clock::time_point deadline, int flags);
  utils::Status writeTls(std::span<const iovec> parts, Clock::time_point deadline);
  // Waits for `events` on the socket until `deadline`: true when ready, false when the time passed.
  bool wait(short events, Clock::time_point deadline) const;

  const int fd_;
  SSL_CTX* const ctx_;  // null without TLS
  SSL* const ssl_;      // null without TLS; every call on it under sslMutex_
  std::mutex sslMutex_;
  std::string tlsOut_;  // the writer's parts in one piece for SSL_write (one writer at a time)
  std::atomic<bool> shut_{false};
};

}  // namespace mqtt
