#include "rtu/handle.h"

#include "rtu/serial_transport.h"
#include "rtu/tcp_transport.h"

#include <algorithm>
#include <cstring>

#include <sys/prctl.h>

namespace rtu {
namespace {

// The line's silence (1.75 ms above 19200 baud) and the waits for each burst of an answer are
// short next to the kernel's default timer slack of 50 us, by which it may delay every timed
// sleep of a thread; at 115200 baud that is a few percent of the line's time. A thread that makes
// requests asks for 1 us once.
void KeepTimersTight() {
  thread_local const bool kTight = ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  (void)kTight;
}

}  // namespace

std::chrono::microseconds Handle::SilentInterval(const SerialConfig& serial) {
  return SerialTransport::SilentInterval(serial);
}

Handle::Handle(HandleConfig config)
    : Handle(config, Framing(Framing::Kind::kRtu),
             std::make_unique<SerialTransport>(config.Serial, config.SilenceOverride)) {}

Handle::Handle(HandleConfig config, Framing framing, std::unique_ptr<Transport> transport)
    : config_(std::move(config)),
      framing_(framing),
      transport_(std::move(transport)),
      idle_thread_([this] { IdleLoop(); }) {
  tx_.reserve(Framing::kMaxLength);
  rx_.resize(Framing::kMaxLength);
}

std::shared_ptr<Handle> Handle::ForLine(const LineAddress& line, HandleConfig config) {
  if (!line.IsTcp()) {
    config.Serial.Path = line.Path;
    if (!config.Ascii) return std::make_shared<Handle>(std::move(config));
    auto transport = std::make_unique<SerialTransport>(config.Serial, config.SilenceOverride,
                                                       std::chrono::microseconds(config.AsciiCharTimeout));
    return std::make_shared<Handle>(std::move(config), Framing(Framing::Kind::kAscii), std::move(transport));
  }
  const Framing framing(line.Kind == LineKind::kModbusTcp      ? Framing::Kind::kMbap
                        : line.Kind == LineKind::kAsciiOverTcp ? Framing::Kind::kAscii
                                                               : Framing::Kind::kRtu);
  return std::make_shared<Handle>(std::move(config), framing, std::make_unique<TcpTransport>(line.Host, line.Port));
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
  auto opened = transport_->Open(Clock::now() + config_.ResponseTimeout);
  if (!opened) return opened;
  last_use_ = Clock::now();
  idle_cv_.notify_all();
  return {};
}

utils::Status Handle::Close() {
  utils::Status closed;
  {
    std::lock_guard lock(io_mu_);
    closed = transport_->Close();
  }
  if (config_.Trace) config_.Trace({});  // nothing of the line's trace stays held
  return closed;
}

bool Handle::IsOpen() {
  std::lock_guard lock(io_mu_);
  return transport_->IsOpen();
}

std::optional<Rs485Config> Handle::Rs485() {
  std::lock_guard lock(io_mu_);
  return transport_->Rs485();
}

void Handle::TraceLine(const char* what, std::span<const std::uint8_t> bytes) {
  if (!config_.Trace) return;
  trace_ += what;
  AppendHexBytes(trace_, bytes);
  trace_ += '\n';
}

void Handle::Pause(std::chrono::milliseconds pause) {
  KeepTimersTight();
  const Clock::time_point until = Clock::now() + pause;
  // Under the I/O lock: a serial line is watched through its descriptor meanwhile, which the idle
  // close must not take away. Callers hold the line for the whole request anyway.
  std::lock_guard lock(io_mu_);
  transport_->AwaitQuiet(until);
}

utils::Status Handle::EnsureOpen(Clock::time_point deadline) {
  if (transport_->IsOpen()) return {};
  auto opened = transport_->Open(deadline);
  if (!opened) return opened;
  idle_cv_.notify_all();
  return {};
}

utils::Result<std::span<const std::uint8_t>> Handle::Transact(const Request& request,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  auto result = Exchange(request, timeout);
  // The exchange's trace goes to the sink in one block, after the I/O lock is released. A sink
  // that holds blocks is told to write at once after a failure (its lines then come before the
  // caller's report of it) and otherwise by the idle thread a second later at the latest.
  if (!trace_.empty()) {
    config_.Trace(trace_);
    trace_.clear();
    if (!result) {
      config_.Trace({});
    } else {
      bool first = false;
      {
        std::lock_guard lock(io_mu_);
        if (!trace_flush_due_) {
          trace_flush_due_ = Clock::now() + kTraceFlushAfter;
          first = true;
        }
      }
      if (first) idle_cv_.notify_all();
    }
  }
  return result;
}

utils::Result<std::span<const std::uint8_t>> Handle::Exchange(const Request& request,
                                                              std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(io_mu_);
  // One deadline for the whole request, connecting included: a host that does not answer costs a
  // request its time-out once, not once for the connect and once more for the answer.
  const Clock::time_point deadline = Clock::now() + timeout.value_or(config_.ResponseTimeout);
  if (auto opened = EnsureOpen(deadline); !opened) return opened.failure();
  last_use_ = Clock::now();
  // Whatever arrived since the last exchange (a late answer, line noise) belongs to no request.
  transport_->DropInput();
  // A connection its peer closed while idle is found closed there: open a new one.
  if (auto opened = EnsureOpen(deadline); !opened) return opened.failure();

  framing_.Encode(request, tx_);
  TraceLine("modbus: sending ", tx_);
  if (auto written = transport_->Write(tx_, deadline); !written) return written.failure();

  std::size_t got = 0;
  for (;;) {
    const std::size_t need = framing_.ExpectedLength(request, std::span(rx_).first(got));
    if (got >= need) {
      const auto frame = std::span<const std::uint8_t>(rx_).first(need);
      if (framing_.Belongs(request, frame)) {
        last_use_ = Clock::now();
        TraceLine("modbus: received ", frame);
        return framing_.Unwrap(request, frame);
      }
      TraceLine("modbus: received (discarded) ", frame);
      std::memmove(rx_.data(), rx_.data() + need, got - need);
      got -= need;
      continue;
    }
    auto n = transport_->ReadSome(std::span(rx_).subspan(got), deadline);
    if (!n) {
      if (got > 0) TraceLine("modbus: received (incomplete) ", std::span(rx_).first(got));
      last_use_ = Clock::now();
      // A response cut short is a broken frame, not a silent slave.
      if (got > 0 && n.failure().kind == utils::ErrorKind::kTimeout) {
        return utils::Err(utils::ErrorKind::kFrame, n.error());
      }
      return n.failure();
    }
    got += *n;
  }
}

void Handle::IdleLoop() {
  std::unique_lock lock(io_mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (trace_flush_due_ && now >= *trace_flush_due_) {
      trace_flush_due_.reset();
      lock.unlock();
      config_.Trace({});  // what a holding sink still keeps of the last exchanges
      lock.lock();
      continue;
    }
    const bool closes = transport_->IsOpen() && config_.IdleTimeout.count() > 0;
    const Clock::time_point due = last_use_ + config_.IdleTimeout;
    if (closes && now >= due) {
      (void)transport_->Close();
      // The trace line goes out without the I/O lock held.
      lock.unlock();
      if (config_.Trace) {
        config_.Trace("modbus: closing connection due to idle timeout\n");
        config_.Trace({});
      }
      lock.lock();
      continue;
    }
    std::optional<Clock::time_point> wake;
    if (closes) wake = due;
    if (trace_flush_due_) wake = wake ? std::min(*wake, *trace_flush_due_) : *trace_flush_due_;
    if (wake) {
      idle_cv_.wait_until(lock, *wake);
    } else {
      idle_cv_.wait(lock);
    }
  }
}

}  // namespace rtu
