#pragma once

#include "rtu/serial_config.h"
#include "rtu/serial_port.h"
#include "rtu/transport.h"

#include <chrono>
#include <optional>

namespace rtu {

// A serial line with RTU timing: 3.5 character times of silence before every frame and an
// inter-character limit inside an answer (once its first byte has arrived, a pause longer than
// the limit ends it with a time-out). Not synchronised, like every Transport.
//
// A port that fails (end of stream, EIO, ENODEV, ENXIO, a hang-up) is closed at the failure, and
// the next Open goes by the path again. Holding on to the dead descriptor would keep the device's name
// taken: the kernel gives a USB adapter that comes back a new ttyUSB number while the old one is
// still open somewhere.
class SerialTransport final : public Transport {
 public:
  // `silence_override`: silence kept between frames instead of the one the baud rate asks for.
  // Only for lines without character timing (a pseudo-terminal straight to a peer), where 3.5
  // characters mean nothing. `inter_character`: the longest pause inside an answer instead of
  // the RTU one (Modbus ASCII allows up to a second between characters).
  explicit SerialTransport(SerialConfig config, std::optional<std::chrono::microseconds> silence_override = {},
                           std::optional<std::chrono::microseconds> inter_character = {});

  utils::Status Open(Clock::time_point deadline) override;
  utils::Status Close() override;
  bool IsOpen() const override { return port_.IsOpen(); }
  // Waits out the silence after the previous frame first.
  utils::Status Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
  // After the first byte of an answer, gives up at the inter-character limit too.
  utils::Result<std::size_t> ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline) override;
  // Waits out the silence after the previous frame, then flushes the input queue: nothing of a
  // late answer's tail is left to be taken for the next one. Right after an AwaitQuiet that
  // watched the line to its end there is nothing to flush, and nothing is done.
  void DropInput() override;
  Clock::time_point QuietUntil() const override { return quiet_until_; }
  // Waits on the line itself, reading and dropping whatever arrives, until `until` and the end of
  // the silence. Timer wake-ups come late by a fairly steady amount on a given machine: the wait
  // learns a low mark of that lateness and asks to be woken that much early, then spins out the
  // rest, so the request leaves when the silence ends rather than a timer's lateness after it.
  void AwaitQuiet(Clock::time_point until) override;

  // Silence kept before every frame: 3.5 character times, 1.75 ms above 19200 baud.
  static std::chrono::microseconds SilentInterval(const SerialConfig& serial);

  std::optional<Rs485Config> Rs485() const override { return port_.Rs485(); }

 private:
  // Closes the port after a failure of the port itself (not a time-out); returns `error`.
  utils::Error Failed(utils::Error error);

  const SerialConfig config_;
  const std::chrono::microseconds silent_interval_;
  const std::chrono::microseconds inter_character_;
  SerialPort port_;
  Clock::time_point quiet_until_{};  // earliest start of the next frame
  Clock::time_point last_byte_{};    // arrival of the last byte read since the last Write
  bool answer_started_ = false;      // a byte has arrived since the last Write
  bool watched_ = false;             // AwaitQuiet saw the line idle to its end since the last I/O
  std::chrono::nanoseconds wake_lead_{0};  // how early AwaitQuiet asks to be woken
};

}  // namespace rtu
