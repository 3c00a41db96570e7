#pragma once

#include "rtu/rs485.h"
#include "utils/result.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>

namespace rtu {

// The byte stream beneath a Modbus master: a serial line or a TCP connection. Every call that can
// wait is bounded by a deadline. Not synchronised: the owner (Handle) serialises all calls.
//
// Errors carry a kind and a text the line's owner decides by: a missed deadline is kTimeout and
// its text contains "timeout"; a plain end of stream (the peer has gone) is kPort with the text
// exactly "EOF"; other failures of the stream are kPort. A stream that fails with kPort is closed
// by the transport itself, so the next request opens a new one.
class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Transport() = default;

  // Opens the line (closing it first when open); connecting gives up at `deadline`.
  virtual utils::Status Open(Clock::time_point deadline) = 0;
  // Closes the line; success when it is already closed.
  virtual utils::Status Close() = 0;
  virtual bool IsOpen() const = 0;

  // Writes all of `bytes` before `deadline`.
  virtual utils::Status Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) = 0;
  // Waits until input is readable or `deadline` passes, then reads up to `out.size()` bytes.
  virtual utils::Result<std::size_t> ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline) = 0;
  // Discards input received but not read yet, before a new request goes out. A stream found
  // closed by its peer here is closed, so that the next request opens a fresh one.
  virtual void DropInput() = 0;

  // Earliest start of the next frame (a serial line's silence between frames); a time in the
  // past for streams without line timing.
  virtual Clock::time_point QuietUntil() const { return {}; }
  // The pause before a request: returns at `until`, and not before QuietUntil(). A serial line
  // spends it watching the line, so that the DropInput that follows has nothing left to do.
  virtual void AwaitQuiet(Clock::time_point until) { std::this_thread::sleep_until(std::max(until, QuietUntil())); }

  // The RS-485 settings in effect on a serial line opened in RS-485 mode; nullopt otherwise.
  virtual std::optional<Rs485Config> Rs485() const { return std::nullopt; }
};

}  // namespace rtu
