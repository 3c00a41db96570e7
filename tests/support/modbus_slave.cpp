#include "support/modbus_slave.h"

#include <cerrno>
#include <chrono>

// Only here: modbus.h defines ON, OFF, TRUE and FALSE as macros.
#include <modbus.h>

#include <vector>

#include <poll.h>
#include <unistd.h>

namespace testsupport {

struct ModbusSlave::State {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  int listener = -1;         // TCP: the listening socket
  std::vector<int> clients;  // TCP: the connections being served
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

ModbusSlave::ModbusSlave(Tcp tcp, int size) : state_(std::make_unique<State>()) {
  state_->ctx = modbus_new_tcp("127.0.0.1", tcp.port);
  state_->map = modbus_mapping_new(size, size, size, size);
  if (state_->ctx == nullptr || state_->map == nullptr) return;
  state_->listener = modbus_tcp_listen(state_->ctx, 1);
  if (state_->listener < 0) return;
  modbus_set_indication_timeout(state_->ctx, 0, 100000);
  ok_ = true;
  thread_ = std::thread([this] { Serve(); });
}

ModbusSlave::~ModbusSlave() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (state_->listener >= 0) {
    ::close(state_->listener);
    for (const int fd : state_->clients) ::close(fd);
    modbus_set_socket(state_->ctx, -1);
  }
  if (state_->ctx != nullptr) {
    modbus_close(state_->ctx);
    modbus_free(state_->ctx);
  }
  if (state_->map != nullptr) modbus_mapping_free(state_->map);
}

// TCP: waits up to 100 ms for a new client or a request; accepts the client, or points the
// context at the connection with the request. False when there is no request to receive.
bool ModbusSlave::NextRequest() {
  std::vector<pollfd> polls;
  for (const int fd : state_->clients) polls.push_back(pollfd{fd, POLLIN, 0});
  polls.push_back(pollfd{state_->listener, POLLIN, 0});
  if (::poll(polls.data(), polls.size(), 100) <= 0) return false;
  if (polls.back().revents & POLLIN) {
    int listener = state_->listener;
    const int fd = modbus_tcp_accept(state_->ctx, &listener);
    if (fd >= 0) {
      state_->clients.push_back(fd);
      ++connections_;
    }
    return false;
  }
  for (std::size_t i = 0; i + 1 < polls.size(); ++i) {
    if (polls[i].revents == 0) continue;
    modbus_set_socket(state_->ctx, polls[i].fd);
    return true;
  }
  return false;
}

// TCP: closes the connection the context points at.
void ModbusSlave::HangUp() {
  const int fd = modbus_get_socket(state_->ctx);
  std::erase(state_->clients, fd);
  ::close(fd);
  modbus_set_socket(state_->ctx, -1);
}

void ModbusSlave::Serve() {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  const bool tcp = state_->listener >= 0;
  while (!stop_.load()) {
    if (tcp && !NextRequest()) continue;
    const int rc = modbus_receive(state_->ctx, query);
    if (tcp && rc < 0) {
      // The client has gone (or sent what is no request).
      HangUp();
      continue;
    }
    if (rc > 0) {
      ++requests_;
      if (tcp && hang_up_.load()) {
        HangUp();
        continue;
      }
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
