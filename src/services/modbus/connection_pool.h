#pragma once
// The connection pool of one driver start: one ModbusHandler per serial device path, present only
// for lines that were opened successfully. Safe for concurrent use. The status board shows a line
// open while it is in the pool.

#include "services/client/modbus_handler.h"
#include "utils/result.h"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace services {

class ConnectionPool {
 public:
  using HandlerPtr = std::shared_ptr<ModbusHandler>;

  // The handler of `path`, or null.
  HandlerPtr Get(const std::string& path) const;
  bool Has(const std::string& path) const { return Get(path) != nullptr; }
  // Stores `handler` under `path` unless the path has one already (an open line is never
  // replaced); returns whether it was stored.
  bool Add(const std::string& path, HandlerPtr handler);
  std::size_t Size() const;

  // Closes every handler with `close` and empties the pool. A failing close does not stop the
  // others: each failure is handed to `failed` with the path, after the pool's lock is released.
  using CloseFn = std::function<utils::Status(ModbusHandler&)>;
  using FailedFn = std::function<void(const std::string& path, const std::string& error)>;
  void CloseAll(const CloseFn& close, const FailedFn& failed);

 private:
  // Shared by the lookups of every poll (several lines' jobs at once), exclusive for changes.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, HandlerPtr> handlers_;  // guarded by mu_
};

}  // namespace services
