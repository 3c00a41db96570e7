#pragma once

#include "services/client/conn_config.h"

#include <string>

namespace services {

// A line on `path` at 9600 baud 8N1 with the shortest pauses and a 1 s response time-out.
inline ConnConfig TestLineConfig(const std::string& path) {
  ConnConfig c;
  c.Address = path;
  c.Options.BaudRate = 9600;
  c.Options.Parity = "none";
  c.Timeout = 1;
  c.Idle = 30;
  c.Sleep = 1;
  c.Delay = 1;
  return c;
}

}  // namespace services
