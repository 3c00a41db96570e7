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
#include <cstdint>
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

  // Writes all of `parts` (at most four), in order, for as long as the socket keeps taking them: a
  // write fails only when no byte was taken for `stall`, so a narrow link takes a large write in
  // its own time. Errors: kTimeout when the socket took nothing for `stall` (part of them may be
  // written: the stream is then unusable), kPort when it broke.
  // `more` (plain TCP only): more is coming at once, so the kernel may hold these bytes back to go
  // with it (MSG_MORE) until a write without it or Push.
  utils::Status Write(std::span<const iovec> parts, Clock::duration stall, bool more = false);
  // When the socket last took bytes of a write (or the stream was opened).
  Clock::time_point LastProgress() const { return Clock::time_point(Clock::duration(progress_.load())); }
  // Bytes the writes have handed to the socket so far (under TLS: before encryption).
  std::uint64_t BytesWritten() const { return written_.load(); }
  // Of those, the bytes the peer's host has acknowledged: the ones no longer in the socket's send
  // queue (SIOCOUTQ). Under TLS an estimate that is never ahead of the truth; exact when the queue
  // is empty.
  std::uint64_t BytesAcknowledged() const;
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
  Stream(int fd, SSL_CTX* ctx, SSL* ssl)
      : fd_(fd), ctx_(ctx), ssl_(ssl), progress_(Clock::now().time_since_epoch().count()) {}
  utils::Status writePlain(std::span<const iovec> parts, Clock::duration stall, int flags);
  utils::Status writeTls(std::span<const iovec> parts, Clock::duration stall);
  // Counts `n` bytes taken by the socket now.
  void moved(std::size_t n);
  // Waits for `events` on the socket until `deadline`: true when ready, false when the time passed.
  bool wait(short events, Clock::time_point deadline) const;

  const int fd_;
  SSL_CTX* const ctx_;  // null without TLS
  SSL* const ssl_;      // null without TLS; every call on it under sslMutex_
  std::mutex sslMutex_;
  std::string tlsOut_;  // the writer's parts in one piece for SSL_write (one writer at a time)
  std::atomic<bool> shut_{false};
  std::atomic<Clock::rep> progress_;       // the writer's: steady-clock ticks of the last bytes taken
  std::atomic<std::uint64_t> written_{0};  // the writer's: bytes taken by the socket
};

}  // namespace mqtt
