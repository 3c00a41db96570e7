#pragma once
// libmodbus' master as the benchmarks' reference: slave 1, a 1 s response time-out, connected.

#include <cerrno>
#include <cstdio>

#include <modbus.h>

namespace benchutil {

// Takes `ctx` (modbus_new_rtu / modbus_new_tcp); null, with the reason on standard error, when it
// does not connect.
inline modbus_t* ConnectLibmodbus(modbus_t* ctx) {
  if (ctx == nullptr) return nullptr;
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 1, 0);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus connect: %s\n", modbus_strerror(errno));
    modbus_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace benchutil
