#pragma once

#include "rtu/frame.h"
#include "rtu/serial_config.h"
#include "rtu/serial_port.h"
#include "rtu/trace.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace rtu {

struct HandleConfig {
  SerialConfig Serial;
  std::chrono::milliseconds ResponseTimeout{1000};  // whole response, counted from the send
  std::chrono::milliseconds IdleTimeout{0};         // close the port after this long unused; 0 never
  TraceSink Trace;                                  // frames and idle closes; empty: no trace
  // Silence kept between frames instead of the one the baud rate asks for. Only for lines without
  // character timing (a pseudo-terminal straight to a peer), where 3.5 characters mean nothing.
  std::optional<std::chrono::microseconds> SilenceOverride;
};

// One RTU master connection on a serial line: the port with its settings, the slave id placed in
// each request, RTU timing (3.5 character times of silence between frames, an inter-character
// limit inside a response), reopen on demand and an idle timer that closes an unused port.
//
// Transact may be called by one task at a time (the owner serialises requests); Close, Connect and
// the idle timer may run beside it: all of them take io_mu_, so a port is never closed or replaced
// while a request is using it.
class Handle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Handle(HandleConfig config);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void SetSlaveId(std::uint8_t id) { slave_id_.store(id, std::memory_order_relaxed); }
  std::uint8_t SlaveId() const { return slave_id_.load(std::memory_order_relaxed); }
  const HandleConfig& Config() const { return config_; }

  // Opens the port (closing it first when open).
  utils::Status Connect();
  // Closes the port; success when it is already closed. The next Transact reopens it.
  utils::Status Close();
  bool IsOpen();

  // Waits `pause` and, in the same sleep, for the silence before the next frame: the caller's
  // pause between requests and the line's silence run together, with one wake-up.
  void Pause(std::chrono::milliseconds pause);

  // Sends `request` (already checked with CheckRequest) and returns the checked response data, a
  // view valid until the next Transact. Reopens a closed port first. `timeout`, when given, replaces
  // the configured ResponseTimeout for this request only (a short probe of a silent slave).
  utils::Result<std::span<const std::uint8_t>> Transact(
      const Request& request, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Silence kept before every frame: 3.5 character times, 1.75 ms above 19200 baud.
  static std::chrono::microseconds SilentInterval(const SerialConfig& serial);

 private:
  void IdleLoop();
  void TraceLine(const char* what, std::span<const std::uint8_t> bytes);

  const HandleConfig config_;
  const std::chrono::microseconds silent_interval_;
  const std::chrono::microseconds inter_character_;
  std::atomic<std::uint8_t> slave_id_{0};

  std::mutex io_mu_;
  std::condition_variable idle_cv_;  // wakes the idle timer: port opened, or stopping
  SerialPort port_;                  // guarded by io_mu_
  Clock::time_point last_use_;       // guarded by io_mu_
  Clock::time_point quiet_until_;    // guarded by io_mu_: earliest start of the next frame
  std::vector<std::uint8_t> tx_;     // guarded by io_mu_
  std::vector<std::uint8_t> rx_;     // guarded by io_mu_
  bool stopping_ = false;            // guarded by io_mu_
  std::thread idle_thread_;          // started last, joined by the destructor
};

}  // namespace rtu
