#pragma once

#include "rtu/client.h"
#include "rtu/handle.h"
#include "services/client/conn_config.h"
#include "services/client/fifo_mutex.h"
#include "utils/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace services {

// One Modbus master connection on one line, shared by every device (slave) on it. The line is a
// serial device path (RTU, or ASCII with the option "mode": "ascii"), "rtu+tcp://HOST:PORT" or
// "ascii+tcp://HOST:PORT" (RTU or ASCII frames over TCP, a serial device server) or
// "tcp://HOST:PORT" (Modbus TCP, the unit id being the slave id); see rtu::ParseLineAddress.
//
// Every request holds the handler's lock from start to end, across the Sleep pause, the exchange
// with its time-out and any reconnect with its Delay pause: the line carries one request at a
// time and consecutive requests are at least Sleep milliseconds apart. The lock is first come,
// first served (FifoMutex), so no task on a busy line is starved.
//
// After a request fails on a time-out, "resource temporarily unavailable" or end of stream the
// handler replaces its connection (reConnect) on a serial line; a port that failed has already
// been closed by its transport, and a reconnect that fails leaves the next request to open it by
// its path. On a TCP line it only closes the connection: the next request connects, within its own
// time-out, so that a silent host costs each request one time-out. The failed request is never
// repeated.
class ModbusHandler {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Use NewModbusHandler.
  explicit ModbusHandler(ConnConfig config);
  ModbusHandler(const ModbusHandler&) = delete;
  ModbusHandler& operator=(const ModbusHandler&) = delete;

  // Reads `quantity` items of `area` (1 coils, 2 discrete inputs, 3 holding registers, 4 input
  // registers) from `beginOffset`; returns the data bytes of the response. `timeout`, when given,
  // replaces the line's response time-out for this request (a probe of a device gone silent).
  // Errors keep the kind of the request's own failure (utils::ErrorKind).
  utils::Result<Bytes> Read(std::uint8_t slaveId, std::int64_t area, std::uint16_t beginOffset,
                            std::uint16_t quantity,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Writes to `area` "coil" or "register". With `single`, `value` holds one 16-bit word (high byte
  // first) per item, each sent with its own single-item request (0xFF00 / 0x0000 per coil); the
  // first failing item ends the write with the client's error, earlier items stay written.
  // Without it, one multiple-item request carries `value` unchanged (coils packed eight to a byte,
  // lowest address in the least significant bit; registers high byte first).
  utils::Result<Bytes> Write(std::uint8_t slaveId, const std::string& area, std::uint16_t beginOffset,
                             std::uint16_t quantity, bool single, std::span<const std::uint8_t> value);

  // Read-modify-write of one holding register under one hold of the lock: reads it (function 3),
  // applies `change` to its value and writes the result back (function 6), with no other request
  // on the line in between. Returns the 2 echoed bytes. `change` runs under the lock: keep it pure.
  utils::Result<Bytes> ModifyRegister(std::uint8_t slaveId, std::uint16_t offset,
                                      const std::function<std::uint16_t(std::uint16_t)>& change);

  // Closes the serial port. Does not take the handler's lock; a request in flight finishes first
  // (the port waits for it), and a later request reopens the port.
  utils::Status Close();

  // The handler's lock, for callers that run several requests as one step. While holding it, use
  // the *Locked operations; Read, Write and ModifyRegister would wait for it forever.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  utils::Result<Bytes> ReadLocked(std::uint8_t slaveId, std::int64_t area, std::uint16_t beginOffset,
                                  std::uint16_t quantity,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  utils::Result<Bytes> WriteLocked(std::uint8_t slaveId, const std::string& area, std::uint16_t beginOffset,
                                   std::uint16_t quantity, bool single, std::span<const std::uint8_t> value);

  // The settings in use (serial options after defaults and parity mapping).
  ConnConfig Config() const;

  // The RS-485 settings the serial port reported in effect when it last opened; nullopt without
  // RS-485 mode. Waits for a request in flight.
  std::optional<rtu::Rs485Config> Rs485() const;

  // Runs connect; for NewModbusHandler.
  utils::Status Open();

 private:
  utils::Status connect();
  utils::Status reConnect();
  // The recovery steps after a failed request: an error replacing the request's own, or none.
  std::optional<utils::Error> recover(const utils::Error& error);
  // The current client and handle; empty before the first successful connect.
  std::shared_ptr<rtu::Client> currentClient() const;
  // Closes the current handle's line, logging a failure ("连接关闭失败,%s").
  void closeCurrent();

  FifoMutex lock_;
  // Guards handler_, client_ and config_ against readers that do not hold lock_ (Close, Config);
  // they are replaced only by connect, which runs under lock_ or before the handler is shared.
  mutable std::mutex state_mu_;
  std::shared_ptr<rtu::Handle> handler_;
  std::shared_ptr<rtu::Client> client_;
  ConnConfig config_;
  const bool tcp_;  // a TCP line (rtu+tcp:// or tcp://): the address never changes
};

// A new handler, already connected, or the connect error unchanged ("创建modbus连接失败,...").
utils::Result<std::shared_ptr<ModbusHandler>> NewModbusHandler(ConnConfig config);

}  // namespace services
