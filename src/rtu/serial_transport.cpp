#include "rtu/serial_transport.h"

#include <algorithm>
#include <utility>
#include <thread>

namespace rtu {
namespace {

using std::chrono::microseconds;

// A wake-up later than this is a busy machine, not the timer's usual lateness.
constexpr std::chrono::nanoseconds kLongestLead = std::chrono::microseconds(200);

microseconds CharacterTime(const SerialConfig& s) {
  return microseconds(static_cast<long long>(BitsPerCharacter(s)) * 1'000'000 / std::max(s.BaudRate, 1));
}

}  // namespace

microseconds SerialTransport::SilentInterval(const SerialConfig& serial) {
  if (serial.BaudRate > 19200) return microseconds(1750);
  return CharacterTime(serial) * 7 / 2;
}

SerialTransport::SerialTransport(SerialConfig config, std::optional<microseconds> silence_override,
                                 std::optional<microseconds> inter_character)
    : config_(std::move(config)),
      silent_interval_(silence_override.value_or(SilentInterval(config_))),
      // Generous next to the 1.5 character times of the standard: USB adapters and
      // pseudo-terminals deliver a frame in bursts.
      inter_character_(inter_character.value_or(
          std::max<microseconds>(std::chrono::milliseconds(50), CharacterTime(config_) * 32))) {}

utils::Status SerialTransport::Open(Clock::time_point) {
  watched_ = false;
  return port_.Open(config_);
}

utils::Status SerialTransport::Close() {
  watched_ = false;
  return port_.Close();
}

utils::Error SerialTransport::Failed(utils::Error error) {
  if (error.kind == utils::ErrorKind::kPort) (void)Close();
  return error;
}

void SerialTransport::DropInput() {
  if (std::exchange(watched_, false)) return;
  if (Clock::now() < quiet_until_) std::this_thread::sleep_until(quiet_until_);
  port_.DropInput();
}

void SerialTransport::AwaitQuiet(Clock::time_point until) {
  until = std::max(until, quiet_until_);
  const Clock::time_point wake = until - wake_lead_;
  watched_ = port_.DiscardUntil(wake);
  if (!watched_) return;  // closed or failing: the exchange finds out, DropInput flushes as before
  // The lead follows the low side of the lateness: it drops at once to a smaller one and creeps up
  // towards larger ones, so that the spin below stays short and rare.
  const auto late = std::clamp<std::chrono::nanoseconds>(Clock::now() - wake, {}, kLongestLead);
  wake_lead_ = late < wake_lead_ ? late : wake_lead_ + (late - wake_lead_) / 32;
  while (Clock::now() < until) {
  }
}

utils::Status SerialTransport::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  if (Clock::now() < quiet_until_) std::this_thread::sleep_until(quiet_until_);
  watched_ = false;
  answer_started_ = false;
  auto written = port_.Write(bytes, deadline);
  if (!written) {
    quiet_until_ = Clock::now() + silent_interval_;
    return Failed(written.failure());
  }
  return written;
}

utils::Result<std::size_t> SerialTransport::ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline) {
  const Clock::time_point until = answer_started_ ? std::min(deadline, last_byte_ + inter_character_) : deadline;
  watched_ = false;
  auto n = port_.ReadSome(out, until);
  if (!n) {
    quiet_until_ = Clock::now() + silent_interval_;
    return Failed(n.failure());
  }
  last_byte_ = Clock::now();
  answer_started_ = true;
  quiet_until_ = last_byte_ + silent_interval_;
  return n;
}

}  // namespace rtu
