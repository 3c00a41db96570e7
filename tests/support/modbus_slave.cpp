#include "support/modbus_slave.h"

#include <cerrno>
#include <chrono>

// Only here: modbus.h defines ON, OFF, TRUE and FALSE as macros.
#include <modbus.h>

namespace testsupport {

struct ModbusSlave::State {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
};

ModbusSlave::ModbusSlave(const std::string& path, int slave_id, int size) : state_(std::make_unique<State>()) {
  state_->ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
  state_->map = modbus_mapping_new(size, size, size, size);
  if (state_->ctx == nullptr || state_->map == nullptr) return;
  if (modbus_set_slave(state_->ctx, slave_id) != 0 || modbus_connect(state_->ctx) != 0) return;
  // Wake up regularly to notice stop_.
  modbus_set_indication_timeout(state_->ctx, 0, 100000);
  ok_ = true;
  thread_ = std::thread([this] { Serve(); });
}

ModbusSlave::~ModbusSlave() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (state_->ctx != nullptr) {
    modbus_close(state_->ctx);
    modbus_free(state_->ctx);
  }
  if (state_->map != nullptr) modbus_mapping_free(state_->map);
}

void ModbusSlave::Serve() {
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop_.load()) {
    const int rc = modbus_receive(state_->ctx, query);
    if (rc > 0) {
      ++requests_;
      if (silent_.load()) continue;
      if (const int ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::lock_guard lock(mu_);
      modbus_reply(state_->ctx, query, rc, state_->map);
    } else if (rc == 0) {
      ++requests_;  // addressed to another slave
    } else if (errno != ETIMEDOUT) {
      // A broken frame or a hung-up line: start over on a clean line.
      modbus_flush(state_->ctx);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void ModbusSlave::set_register(int area, int address, std::uint16_t value) {
  std::lock_guard lock(mu_);
  (area == 3 ? state_->map->tab_registers : state_->map->tab_input_registers)[address] = value;
}

std::uint16_t ModbusSlave::get_register(int area, int address) {
  std::lock_guard lock(mu_);
  return (area == 3 ? state_->map->tab_registers : state_->map->tab_input_registers)[address];
}

void ModbusSlave::set_bit(int area, int address, bool value) {
  std::lock_guard lock(mu_);
  (area == 1 ? state_->map->tab_bits : state_->map->tab_input_bits)[address] = value ? 1 : 0;
}

bool ModbusSlave::get_bit(int area, int address) {
  std::lock_guard lock(mu_);
  return (area == 1 ? state_->map->tab_bits : state_->map->tab_input_bits)[address] != 0;
}

}  // namespace testsupport
