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
class SerialTransport final : public Transport {
 public:
  // `silence_override`: silence kept between frames instead of the one the baud rate asks for.
  // Only for lines without character timing (a pseudo-terminal straight to a peer), where 3.5
  // characters mean nothing.
  explicit SerialTransport(SerialConfig config, std::optional<std::chrono::microseconds> silence_override = {});

  utils::Status Open(Clock::time_point deadline) override;
  utils::Status Close() override;
  bool IsOpen() const override { return port_.IsOpen(); }
  // Waits out the silence after the previous frame first.
  utils::Status Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
  // After the first byte of an answer, gives up at the inter-character limit too.
  utils::Result<std::size_t> ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline) override;
  // Waits out the silence after the previous frame, then flushes the input queue: nothing of a
  // late answer's tail is left to be taken for the next one.
  void DropInput() override;
  Clock::time_point QuietUntil() const override { return quiet_until_; }

  // Silence kept before every frame: 3.5 character times, 1.75 ms above 19200 baud.
  static std::chrono::microseconds SilentInterval(const SerialConfig& serial);

 private:
  const SerialConfig config_;
  const std::chrono::microseconds silent_interval_;
  const std::chrono::microseconds inter_character_;
  SerialPort port_;
  Clock::time_point quiet_until_{};  // earliest start of the next frame
  Clock::time_point last_byte_{};    // arrival of the last byte read since the last Write
  bool answer_started_ = false;      // a byte has arrived since the last Write
};

}  // namespace rtu
