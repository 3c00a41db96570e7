#pragma once
// The diagnostics listener: an HTTP server serving
//   /metrics     the process figures and the counters in the Prometheus text format;
//   /debug/vars  the same as JSON;
//   /            the status page, which reads
//   /status.json the live status (driver, links, lines, devices and their last values).
//   /trends.json the last ten minutes of each line's busy share and latency and of each device's
//                numeric tags, for the status page's plots.
// It runs on a thread of its own and shares nothing with the driver but the counters registry and
// the status board.

#include "utils/result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace diagnostics {

class Listener {
 public:
  // `port` 0 picks a free one. The address is every local interface (IPv6 and IPv4).
  explicit Listener(std::uint16_t port);
  ~Listener();  // stops serving
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and starts serving. Error: "listen tcp :PORT: <cause>", e.g. when the port is taken.
  utils::Status Start();
  std::uint16_t Port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts a listener for the rest of the process on `port`. A failure is written as one error line on
// the process-wide logger and the program goes on without it.
void Serve(std::uint16_t port);

}  // namespace diagnostics
