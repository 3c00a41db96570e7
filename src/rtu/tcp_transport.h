#pragma once

#include "rtu/transport.h"

#include <cstdint>
#include <string>

namespace rtu {

// A TCP connection to a serial device server or a Modbus TCP slave. Open resolves the host
// (numeric addresses at once, names with the same deadline as the connect), tries each address
// until one connects and sets TCP_NODELAY: every frame leaves in one segment. A connection that
// breaks (end of stream, reset) is closed at once; the next Open makes a new one.
class TcpTransport final : public Transport {
 public:
  TcpTransport(std::string host, std::uint16_t port);
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  utils::Status Open(Clock::time_point deadline) override;
  utils::Status Close() override;
  bool IsOpen() const override { return fd_ >= 0; }
  utils::Status Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
  utils::Result<std::size_t> ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline) override;
  void DropInput() override;

 private:
  // Closes the descriptor and returns `error` unchanged.
  utils::Error Broken(utils::Error error);

  const std::string host_;
  const std::uint16_t port_;
  int fd_ = -1;
};

}  // namespace rtu
