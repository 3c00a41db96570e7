#pragma once
// Telling the service manager about the process: "READY=1" once started, "WATCHDOG=1" while it
// keeps making progress, "STOPPING=1" when the stop sequence begins. Speaks the manager's notify
// protocol directly: one datagram per message to the unix socket named by NOTIFY_SOCKET (a leading
// '@' names an abstract socket). Without NOTIFY_SOCKET every call does nothing.
//
// The watchdog interval comes from WATCHDOG_USEC (when WATCHDOG_PID is absent or names this
// process); pings go out at half of it.

#include "utils/result.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace driver {

class ServiceNotifier {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (from `env`, by default the process
  // environment) once.
  explicit ServiceNotifier(const EnvLookup& env = {});
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool Enabled() const { return fd_ >= 0; }
  // How often to ping: half the manager's watchdog interval; nullopt when it watches nothing.
  std::optional<std::chrono::microseconds> PingInterval() const { return ping_; }

  // Sends one message ("READY=1"); never blocks. Does nothing (and succeeds) when not enabled.
  utils::Status Notify(std::string_view state) const;

 private:
  int fd_ = -1;  // datagram socket connected to the manager; -1 when not enabled
  std::optional<std::chrono::microseconds> ping_;
};

}  // namespace driver
