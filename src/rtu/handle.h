#pragma once

#include "rtu/frame.h"
#include "rtu/framing.h"
#include "rtu/line_address.h"
#include "rtu/serial_config.h"
#include "rtu/trace.h"
#include "rtu/transport.h"
#include "utils/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <thread>
#include <vector>

namespace rtu {

struct HandleConfig {
  SerialConfig Serial;  // the line Handle(HandleConfig) opens; unused with a transport of its own
  std::chrono::milliseconds ResponseTimeout{1000};  // whole response, counted from the send; also
                                                    // the deadline of connecting
  std::chrono::milliseconds IdleTimeout{0};         // close the line after this long unused; 0 never
  TraceSink Trace;                                  // frames and idle closes; empty: no trace
  // Silence kept between frames instead of the one the baud rate asks for (Handle(HandleConfig)
  // only). For lines without character timing (a pseudo-terminal straight to a peer), where 3.5
  // characters mean nothing.
  std::optional<std::chrono::microseconds> SilenceOverride;
  // Serial lines (ForLine): Modbus ASCII instead of RTU, with this longest pause between two
  // characters of an answer (the RTU limit is a few character times).
  bool Ascii = false;
  std::chrono::milliseconds AsciiCharTimeout{1000};
};

// The master side of one line: a Framing over a Transport (RTU or ASCII over a serial line or
// TCP, Modbus TCP), the slave id placed in each request, reopen on demand and an idle timer that
// closes an unused line. An exchange drops stale input, encodes, writes, reads until the framing
// says the answer is complete, and unwraps it; answers that do not belong to the request (a
// Modbus TCP transaction id of an earlier one) are discarded and reading goes on.
//
// Transact may be called by one task at a time (the owner serialises requests); Close, Connect and
// the idle timer may run beside it: all of them take io_mu_, so a line is never closed or replaced
// while a request is using it.
class Handle {
 public:
  using Clock = std::chrono::steady_clock;

  // RTU over the serial line config.Serial.
  explicit Handle(HandleConfig config);
  Handle(HandleConfig config, Framing framing, std::unique_ptr<Transport> transport);
  // The master for `line`: RTU (or ASCII, config.Ascii) over the serial line config.Serial (its
  // path replaced by the line's), RTU or ASCII over TCP, or Modbus TCP. Opens nothing yet.
  static std::shared_ptr<Handle> ForLine(const LineAddress& line, HandleConfig config);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void SetSlaveId(std::uint8_t id) { slave_id_.store(id, std::memory_order_relaxed); }
  std::uint8_t SlaveId() const { return slave_id_.load(std::memory_order_relaxed); }
  const HandleConfig& Config() const { return config_; }

  // Opens the line (closing it first when open), within the response time-out.
  utils::Status Connect();
  // Closes the line; success when it is already closed. The next Transact reopens it.
  utils::Status Close();
  bool IsOpen();
  // The RS-485 settings in effect, as the serial port read them back when it opened; nullopt on
  // lines without RS-485 mode.
  std::optional<Rs485Config> Rs485();

  // Waits `pause` and, in the same sleep, for the silence before the next frame: the caller's
  // pause between requests and the line's silence run together, with one wake-up. A serial line
  // is watched meanwhile (Transport::AwaitQuiet), so the request that follows needs no flush.
  void Pause(std::chrono::milliseconds pause);

  // Sends `request` (already checked with CheckRequest) and returns the checked response data, a
  // view valid until the next Transact. Reopens a closed line first, within the request's time-out:
  // connecting and answering share one deadline. `timeout`, when given, replaces the configured
  // ResponseTimeout for this request only (a short probe of a silent slave).
  utils::Result<std::span<const std::uint8_t>> Transact(
      const Request& request, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Silence kept before every frame on a serial line: 3.5 character times, 1.75 ms above 19200 baud.
  static std::chrono::microseconds SilentInterval(const SerialConfig& serial);

 private:
  void IdleLoop();
  // Transact's work under io_mu_; trace lines are collected in trace_.
  utils::Result<std::span<const std::uint8_t>> Exchange(const Request& request,
                                                      std::optional<std::chrono::milliseconds> timeout);
  void TraceLine(const char* what, std::span<const std::uint8_t> bytes);
  // Opens the transport when closed, connecting until `deadline`; io_mu_ held.
  utils::Status EnsureOpen(Clock::time_point deadline);

  const HandleConfig config_;
  std::atomic<std::uint8_t> slave_id_{0};

  std::mutex io_mu_;
  std::condition_variable idle_cv_;        // wakes the idle timer: line opened, or stopping
  Framing framing_;                        // guarded by io_mu_
  std::unique_ptr<Transport> transport_;   // guarded by io_mu_
  Clock::time_point last_use_;             // guarded by io_mu_
  std::vector<std::uint8_t> tx_;           // guarded by io_mu_
  std::vector<std::uint8_t> rx_;           // guarded by io_mu_
  bool stopping_ = false;                  // guarded by io_mu_
  // When the idle thread tells the trace sink to write what it holds; guarded by io_mu_.
  std::optional<Clock::time_point> trace_flush_due_;
  static constexpr std::chrono::seconds kTraceFlushAfter{1};
  // The current exchange's trace lines: used only by Transact, which one task calls at a time.
  std::string trace_;
  std::thread idle_thread_;                // started last, joined by the destructor
};

}  // namespace rtu
