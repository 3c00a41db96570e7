/*
 * Implements one line's shared Modbus master. connect copies the settings under state_mu_, builds
 * an rtu::Handle and rtu::Client from that copy, and swaps both in together. Read, Write and
 * ModifyRegister each take the FIFO lock_, apply the Sleep pause and the slave id on the current
 * handle, and send through the client. A failed request goes to recover, which reads the error
 * text to decide whether to close the line and, on a serial line, reconnect after Delay ms.
 * state_mu_ is held only for short copies, so Close, Config and Rs485 do not take lock_.
 */
#include "services/client/modbus_handler.h"

#include "logger/logger.h"
#include "services/client/rs485_settings.h"
#include "rtu/line_address.h"
#include "rtu/trace.h"
#include "services/client/line_options.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace services {
namespace {

using std::chrono::milliseconds;

// The process's plain standard log: standard error, each line stamped with date and time, no level.
void ProcessLog(const std::string& text) {
  // LocalTimestamp already ends in a space. A newline is added only when the text lacks one, so
  // connect's trailing "\n" does not produce a blank line.
  std::string line = rtu::LocalTimestamp() + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A TCP line's transport in the options record's form: {Transport:tcp Host:10.0.0.5 Port:502}.
std::string TcpText(const rtu::LineAddress& line) {
  return "{Transport:" + std::string(rtu::TransportName(line.Kind)) +
         " Host:" + line.Host + " Port:" + std::to_string(line.Port) + "}";
}

// The options record; the mode and RS-485 settings only where they are not the defaults.
std::string OptionsText(const models::Options& o, const utils::Result<rtu::Rs485Config>& rs485) {
  // Rs485 is printed only when LineRs485 succeeded with RS-485 enabled. A failed result prints
  // nothing here; connect returns its error afterwards, on serial lines only.
  return "{BaudRate:" + std::to_string(o.BaudRate) + " DataBits:" + std::to_string(o.DataBits) +
         " StopBits:" + std::to_string(o.StopBits) + " Parity:" + o.Parity +
         " Rtscts:" + (o.Rtscts ? "true" : "false") + (o.Mode.empty() ? "" : " Mode:" + o.Mode) +
         (rs485 && rs485->Enabled ? " Rs485:" + rtu::Rs485Text(*rs485) : "") + "}";
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Configured durations as milliseconds, kept within ten years: deadlines are computed on a
// nanosecond clock, where a configured 10^10 seconds would overflow.
milliseconds Millis(std::int64_t ms) {
  // Uses 366-day years: 10*366*24*3600*1000 = 316224000000 ms, which is about 3.2e17 ns and well
  // below the 9.2e18 limit of a signed 64-bit nanosecond count. Negative values become 0.
  constexpr std::int64_t kMax = 10LL * 366 * 24 * 3600 * 1000;
  return milliseconds(std::clamp<std::int64_t>(ms, 0, kMax));
}

// Seconds are clamped before the multiplication by 1000, so a huge configured value cannot
// overflow the product. For example, 10 s becomes 10000 ms.
milliseconds Seconds(std::int64_t s) { return Millis(std::clamp<std::int64_t>(s, 0, 10LL * 366 * 24 * 3600) * 1000); }

void Pause(std::int64_t ms) { std::this_thread::sleep_for(Millis(ms)); }

}  // namespace

ModbusHandler::ModbusHandler(ConnConfig config)
    : config_(std::move(config)), tcp_([this] {
        auto line = rtu::ParseLineAddress(config_.Address);
        return line && line->IsTcp();
      }()) {}

utils::Result<std::shared_ptr<ModbusHandler>> NewModbusHandler(ConnConfig config) {
  // The handler is made shared before Open so that callers only ever receive a connected one. On
  // failure it is dropped and only the error returns.
  auto handler = std::make_shared<ModbusHandler>(std::move(config));
  if (auto opened = handler->Open(); !opened) return utils::Err(opened.error());
  return handler;
}

utils::Status ModbusHandler::Open() {
  // connect replaces handler_ and client_. Its other caller, reConnect, runs inside request paths
  // that already hold lock_, so the first connect takes the same lock.
  std::lock_guard guard(lock_);
  return connect();
}

utils::Status ModbusHandler::connect() {
  models::Options options;
  std::string address;
  std::int64_t timeout = 0;
  std::int64_t idle = 0;
  bool frameTrace = true;
  std::int64_t asciiCharTimeout = 0;
  models::Rs485Options rs485Defaults;
  {
    std::lock_guard state(state_mu_);
    // The defaulted options are written back so that Config() reports them. A repeated connect
    // changes nothing further, because LineOptions only fills zeros and maps the parity words.
    config_.Options = LineOptions(config_.Options);
    options = config_.Options;
    address = config_.Address;
    timeout = config_.Timeout;
    idle = config_.Idle;
    frameTrace = config_.FrameTrace;
    asciiCharTimeout = config_.AsciiCharTimeout;
    rs485Defaults = config_.Rs485Defaults;
  }
  auto line = rtu::ParseLineAddress(address);
  // Computed for every line but used only on serial lines. On a TCP line an RS-485 error is logged
  // nowhere and ignored.
  const auto rs485 = LineRs485(options, rs485Defaults);
  // Serial options mean nothing on a TCP line: the log names the transport instead.
  ProcessLog("连接options: " + (line && line->IsTcp() ? TcpText(*line) : OptionsText(options, rs485)) + " \n");
  if (!line) return utils::Wrap("创建modbus连接失败,", line.failure());

  rtu::HandleConfig settings;
  settings.ResponseTimeout = Seconds(timeout);
  settings.IdleTimeout = Seconds(idle);
  // With hold, frame lines are batched, so a busy line writes to standard output once every few
  // dozen exchanges instead of at each one.
  if (frameTrace) settings.Trace = rtu::LineTrace(stdout, "connect: ", /*hold=*/true);
  settings.Serial = SerialConfigOf(options);
  // RS-485 settings and options.Mode are checked and applied only for serial device paths. On a
  // TCP line they are ignored.
  if (!line->IsTcp()) {
    if (!rs485) return utils::Wrap("创建modbus连接失败,", rs485.failure());
    settings.Serial.Rs485 = *rs485;
    if (options.Mode == "ascii") {
      settings.Ascii = true;
      // A non-positive AsciiCharTimeout falls back to 1000 ms.
      settings.AsciiCharTimeout = Millis(asciiCharTimeout > 0 ? asciiCharTimeout : 1000);
    } else if (!options.Mode.empty() && options.Mode != "rtu") {
      return utils::Err("创建modbus连接失败,serial: unsupported mode " + options.Mode);
    }
  }
  auto handle = rtu::Handle::ForLine(*line, std::move(settings));
  // Every request sets its own slave id before sending, overriding this value.
  handle->SetSlaveId(255);

  // A failed Connect leaves handler_ and client_ unchanged, so the next request still goes through
  // the previous client.
  if (auto connected = handle->Connect(); !connected) {
    return utils::Wrap("创建modbus连接失败,", connected.failure());
  }
  auto client = std::make_shared<rtu::Client>(handle);
  std::shared_ptr<rtu::Handle> previous;
  {
    std::lock_guard state(state_mu_);
    // Both are swapped under one hold of state_mu_, so Close, Config and Rs485 see either the old
    // pair or the new one, never a mix.
    previous = std::exchange(handler_, std::move(handle));
    client_ = std::move(client);
  }
  // The replaced handle (and its port, if still open) is released here, outside state_mu_.
  return {};
}

utils::Status ModbusHandler::reConnect() {
  std::int64_t delay = 0;
  {
    std::lock_guard state(state_mu_);
    delay = config_.Delay;
  }
  // The pause runs while lock_ is held, so waiting requests queue behind the reconnect.
  Pause(delay);
  if (auto connected = connect(); !connected) return utils::Wrap("modbus重新连接失败,", connected.failure());
  return {};
}

std::shared_ptr<rtu::Client> ModbusHandler::currentClient() const {
  std::lock_guard state(state_mu_);
  return client_;
}

std::optional<rtu::Rs485Config> ModbusHandler::Rs485() const {
  std::shared_ptr<rtu::Handle> handle;
  {
    std::lock_guard state(state_mu_);
    handle = handler_;
  }
  // The pointer is copied first so the handle stays alive and its Rs485() runs without state_mu_.
  return handle ? handle->Rs485() : std::nullopt;
}

ConnConfig ModbusHandler::Config() const {
  std::lock_guard state(state_mu_);
  return config_;
}

void ModbusHandler::closeCurrent() {
  std::shared_ptr<rtu::Handle> handle;
  {
    std::lock_guard state(state_mu_);
    handle = handler_;
  }
  // Called only from recover after a request went through a client; client_ and handler_ are set
  // together, so handler_ is non-null here. A failed close is only logged and recovery goes on.
  if (auto closed = handle->Close(); !closed) logger::Process().error("连接关闭失败,{}", closed.error());
}

std::optional<utils::Error> ModbusHandler::recover(const utils::Error& failure) {
  const std::string& error = failure.text;
  // The replacing text names the reconnect's failure; the kind stays the request's own cause.
  auto replaced = [&](std::string text) { return utils::Error{std::move(text), failure.kind, failure.code}; };
  // Classification relies on Transport's rule that a missed deadline's text contains "timeout".
  // "resource temporarily unavailable" is treated the same way, as a stall.
  const bool stalled = Contains(error, "resource temporarily unavailable") || Contains(error, "timeout");
  if (tcp_) {
    // No connect here: the next request makes the one attempt, within its own time-out. A broken
    // connection has closed itself already.
    if (stalled) closeCurrent();
    return std::nullopt;
  }
  // On a serial line, a stall closes the port and reconnects. Exactly "EOF" reconnects without
  // closing, since the transport has closed the port already. Any other error text leaves the
  // connection as it is.
  if (stalled) {
    closeCurrent();
    // If the reconnect fails, the returned error keeps the request's kind and code, but its text
    // starts "设备重连失败," followed by connect's wrapped message. If it succeeds, the caller wraps the
    // original error.
    if (auto again = reConnect(); !again) return replaced("设备重连失败," + again.error());
  } else if (error == "EOF") {
    if (auto again = reConnect(); !again) return replaced("设备EOF重连失败," + again.error());
  }
  return std::nullopt;
}

utils::Result<ModbusHandler::Bytes> ModbusHandler::Read(std::uint8_t slaveId, std::int64_t area,
                                                        std::uint16_t beginOffset, std::uint16_t quantity,
                                                        std::optional<milliseconds> timeout) {
  std::lock_guard guard(lock_);
  return ReadLocked(slaveId, area, beginOffset, quantity, timeout);
}

utils::Result<ModbusHandler::Bytes> ModbusHandler::ReadLocked(std::uint8_t slaveId, std::int64_t area,
                                                              std::uint16_t beginOffset, std::uint16_t quantity,
                                                              std::optional<milliseconds> timeout) {
  // A local copy: if recover reconnects, client_ is replaced, but this request finishes with the
  // client it started on.
  const auto client = currentClient();
  if (!client) return utils::Err(utils::ErrorKind::kPort, "连接为空");
  client->handle().Pause(Millis(config_.Sleep));  // config_ changes only under lock_, held here
  client->handle().SetSlaveId(slaveId);
  // The area is checked after the pause and slave id, so a refused area still costs the Sleep
  // pause. Areas 1..4 index kFunctions[area - 1]; for example, area 3 selects
  // kReadHoldingRegisters.
  if (area < 1 || area > 4) return utils::Err("未找到相关函数");
  static constexpr std::uint8_t kFunctions[] = {rtu::kReadCoils, rtu::kReadDiscreteInputs, rtu::kReadHoldingRegisters,
                                                rtu::kReadInputRegisters};
  // A nullopt timeout keeps the line's own response time-out.
  auto result = client->Send(rtu::MakeRequest(0, kFunctions[area - 1], beginOffset, quantity), timeout);
  if (result) return result;
  // A replacement from recover is returned as it is. Otherwise the request's error is wrapped with
  // the read prefix.
  if (auto replaced = recover(result.failure())) return *replaced;
  return utils::Wrap("设备数据读取失败,", result.failure());
}

utils::Result<ModbusHandler::Bytes> ModbusHandler::Write(std::uint8_t slaveId, const std::string& area,
                                                         std::uint16_t beginOffset, std::uint16_t quantity,
                                                         bool single, std::span<const std::uint8_t> value) {
  std::lock_guard guard(lock_);
  return WriteLocked(slaveId, area, beginOffset, quantity, single, value);
}

utils::Result<ModbusHandler::Bytes> ModbusHandler::WriteLocked(std::uint8_t slaveId, const std::string& area,
                                                               std::uint16_t beginOffset, std::uint16_t quantity,
                                                               bool single, std::span<const std::uint8_t> value) {
  const auto client = currentClient();
  if (!client) return utils::Err(utils::ErrorKind::kPort, "连接为空");
  client->handle().Pause(Millis(config_.Sleep));  // config_ changes only under lock_, held here
  client->handle().SetSlaveId(slaveId);
  Bytes out;
  // Exact, case-sensitive match: only "coil" and "register" are accepted.
  const bool coil = area == "coil";
  if (!coil && area != "register") return utils::Err("未找到相关函数");

  if (single) {
    // Two bytes per item, so quantity 3 needs 6 bytes. Bytes beyond that are ignored.
    const std::size_t need = 2 * static_cast<std::size_t>(quantity);
    if (value.size() < need) {
      return utils::Err("写入数据长度不足,需要" + std::to_string(need) + "字节,实际" + std::to_string(value.size()) +
                        "字节");
    }
    out.reserve(need);
    for (std::uint16_t i = 0; i < quantity; ++i) {
      // The word is taken high byte first: value {0xFF, 0x00} gives 0xFF00, which is the "on" word
      // for a coil.
      const auto word = static_cast<std::uint16_t>((value[2 * i] << 8) | value[2 * i + 1]);
      const auto address = static_cast<std::uint16_t>(beginOffset + i);
      auto item = coil ? client->WriteSingleCoil(address, word) : client->WriteSingleRegister(address, word);
      if (!item) return item;
      // out collects each item's returned bytes, in address order.
      out.insert(out.end(), item->begin(), item->end());
    }
    return out;
  }

  auto result = coil ? client->WriteMultipleCoils(beginOffset, quantity, value)
                     : client->WriteMultipleRegisters(beginOffset, quantity, value);
  if (result) return result;
  // As in ReadLocked, a reconnect failure replaces the error. Otherwise the write prefix is added.
  if (auto replaced = recover(result.failure())) return *replaced;
  return utils::Wrap("设备数据写入失败,", result.failure());
}

utils::Result<ModbusHandler::Bytes> ModbusHandler::ModifyRegister(
    std::uint8_t slaveId, std::uint16_t offset, const std::function<std::uint16_t(std::uint16_t)>& change) {
  std::lock_guard guard(lock_);
  // Goes through ReadLocked because lock_ is already held, and Read would wait for it forever.
  // Area 3 with quantity 1 reads the single holding register.
  auto current = ReadLocked(slaveId, 3, offset, 1);
  if (!current) return current;
  // Response data {0x12, 0x34} gives 0x1234. A change such as v | 0x0004 then gives 0x1234 and is
  // written back as {0x12, 0x34}.
  const auto updated = change(static_cast<std::uint16_t>(((*current)[0] << 8) | (*current)[1]));
  const std::uint8_t word[2] = {static_cast<std::uint8_t>(updated >> 8), static_cast<std::uint8_t>(updated & 0xFF)};
  // A single write of one item sends function 6. A failed read above returns before change runs.
  return WriteLocked(slaveId, "register", offset, 1, true, word);
}

utils::Status ModbusHandler::Close() {
  std::shared_ptr<rtu::Handle> handle;
  {
    std::lock_guard state(state_mu_);
    handle = handler_;
  }
  // Closing a handler that never connected succeeds and does nothing.
  if (!handle) return {};
  return handle->Close();
}

}  // namespace services
