#pragma once
// An independent Modbus slave for tests: libmodbus' own receive/reply loop on a thread, serving
// one slave id on a serial device (one end of a PtyPair), or a Modbus TCP server on
// 127.0.0.1:port (any number of connections, any unit id, as libmodbus' TCP server does). Its
// registers and bits can be set and inspected while it runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class ModbusSlave {
 public:
  // Serves `slave_id` (1-247: libmodbus refuses the others) with `size` items in each area,
  // all zero. ok() tells whether the device could be opened.
  ModbusSlave(const std::string& path, int slave_id, int size = 1000);
  struct Tcp {
    int port;
  };
  // A Modbus TCP server on 127.0.0.1:`tcp.port`.
  ModbusSlave(Tcp tcp, int size = 1000);
  ~ModbusSlave();
  ModbusSlave(const ModbusSlave&) = delete;
  ModbusSlave& operator=(const ModbusSlave&) = delete;

  bool ok() const { return ok_; }

  // area 3 holding registers, 4 input registers.
  void set_register(int area, int address, std::uint16_t value);
  std::uint16_t get_register(int area, int address);
  // area 1 coils, 2 discrete inputs.
  void set_bit(int area, int address, bool value);
  bool get_bit(int area, int address);

  // Requests received so far (addressed to any slave id).
  std::uint64_t requests() const { return requests_.load(); }
  // While silent, requests are received and counted but never answered.
  void set_silent(bool silent) { silent_.store(silent); }
  // Each answer is held back this long (a slow device).
  void set_delay_ms(int ms) { delay_ms_.store(ms); }
  // TCP: while set, a request makes the server close the connection without answering.
  void set_hang_up(bool hang_up) { hang_up_.store(hang_up); }
  // TCP: connections accepted so far.
  std::uint64_t connections() const { return connections_.load(); }

 private:
  void Serve();
  bool NextRequest();
  void HangUp();

  struct State;
  std::unique_ptr<State> state_;  // libmodbus context and mapping; mapping guarded by mu_
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> hang_up_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<int> delay_ms_{0};
  std::atomic<std::uint64_t> requests_{0};
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace testsupport
