#include "rtu/handle.h"

#include <algorithm>

namespace rtu {
namespace {

using std::chrono::microseconds;

microseconds CharacterTime(const SerialConfig& s) {
  return microseconds(static_cast<long long>(BitsPerCharacter(s)) * 1'000'000 / std::max(s.BaudRate, 1));
}

}  // namespace

microseconds Handle::SilentInterval(const SerialConfig& serial) {
  if (serial.BaudRate > 19200) return microseconds(1750);
  return CharacterTime(serial) * 7 / 2;
}

Handle::Handle(HandleConfig config)
    : config_(std::move(config)),
      silent_interval_(config_.SilenceOverride.value_or(SilentInterval(config_.Serial))),
      // Generous next to the 1.5 character times of the standard: USB adapters and
      // pseudo-terminals deliver a frame in bursts.
      inter_character_(std::max<microseconds>(std::chrono::milliseconds(50), CharacterTime(config_.Serial) * 32)),
      idle_thread_([this] { IdleLoop(); }) {
  tx_.reserve(kMaxFrameLength);
  rx_.resize(kMaxFrameLength);
}

Handle::~Handle() {
  {
    std::lock_guard lock(io_mu_);
    stopping_ = true;
  }
  idle_cv_.notify_all();
  idle_thread_.join();
}

utils::Status Handle::Connect() {
  std::lock_guard lock(io_mu_);
  auto opened = port_.Open(config_.Serial);
  if (!opened) return opened;
  last_use_ = Clock::now();
  idle_cv_.notify_all();
  return {};
}

utils::Status Handle::Close() {
  std::lock_guard lock(io_mu_);
  return port_.Close();
}

bool Handle::IsOpen() {
  std::lock_guard lock(io_mu_);
  return port_.IsOpen();
}

void Handle::TraceLine(const char* what, std::span<const std::uint8_t> bytes) {
  if (!config_.Trace) return;
  std::string line = what;
  line += HexBytes(bytes);
  config_.Trace(line);
}

void Handle::Pause(std::chrono::milliseconds pause) {
  Clock::time_point until = Clock::now() + pause;
  {
    std::lock_guard lock(io_mu_);
    until = std::max(until, quiet_until_);
  }
  std::this_thread::sleep_until(until);
}

utils::Result<std::span<const std::uint8_t>> Handle::Transact(const Request& request,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(io_mu_);
  if (!port_.IsOpen()) {
    auto opened = port_.Open(config_.Serial);
    if (!opened) return opened.failure();
    idle_cv_.notify_all();
  }
  last_use_ = Clock::now();
  if (Clock::now() < quiet_until_) std::this_thread::sleep_until(quiet_until_);
  // Whatever arrived since the last exchange (a late answer, line noise) belongs to no request.
  port_.DropInput();

  EncodeRequest(request, tx_);
  TraceLine("modbus: sending ", tx_);
  const Clock::time_point deadline = Clock::now() + timeout.value_or(config_.ResponseTimeout);
  auto written = port_.Write(tx_, deadline);
  if (!written) {
    quiet_until_ = Clock::now() + silent_interval_;
    return written.failure();
  }

  std::size_t need = ResponseLength(request);
  std::size_t got = 0;
  Clock::time_point last_byte{};
  while (got < need) {
    const Clock::time_point until = got == 0 ? deadline : std::min(deadline, last_byte + inter_character_);
    auto n = port_.ReadSome(std::span(rx_).subspan(got, need - got), until);
    if (!n) {
      if (got > 0) TraceLine("modbus: received (incomplete) ", std::span(rx_).first(got));
      quiet_until_ = Clock::now() + silent_interval_;
      last_use_ = Clock::now();
      // A response cut short is a broken frame, not a silent slave.
      if (got > 0 && n.failure().kind == utils::ErrorKind::kTimeout) {
        return utils::Err(utils::ErrorKind::kFrame, n.error());
      }
      return n.failure();
    }
    got += *n;
    last_byte = Clock::now();
    if (got >= 2 && rx_[1] == (request.Function | 0x80) && need != kExceptionFrameLength) {
      need = kExceptionFrameLength;
      got = std::min(got, need);
    }
  }
  quiet_until_ = last_byte + silent_interval_;
  last_use_ = last_byte;
  const auto frame = std::span<const std::uint8_t>(rx_).first(got);
  TraceLine("modbus: received ", frame);
  return CheckResponse(request, frame);
}

void Handle::IdleLoop() {
  std::unique_lock lock(io_mu_);
  while (!stopping_) {
    if (!port_.IsOpen() || config_.IdleTimeout.count() <= 0) {
      idle_cv_.wait(lock);
      continue;
    }
    const Clock::time_point due = last_use_ + config_.IdleTimeout;
    if (Clock::now() < due) {
      idle_cv_.wait_until(lock, due);
      continue;
    }
    (void)port_.Close();
    // The trace line goes out without the I/O lock held.
    lock.unlock();
    if (config_.Trace) config_.Trace("modbus: closing connection due to idle timeout");
    lock.lock();
  }
}

}  // namespace rtu
