/*
 * Opens each listed port on a thread of its own, adds each handler that opens to the start's pool,
 * and hands each failure to `failed` instead.
 */
#include "services/modbus/line_opener.h"

#include <thread>

namespace services {

void openLines(DriverStart& start, const std::vector<std::string>& paths,
               const std::function<void(const std::string& path, const std::string& error)>& failed) {
  std::vector<std::thread> tasks;
  tasks.reserve(paths.size());
  for (const std::string& path : paths) {
    tasks.emplace_back([&start, &failed, &path] {
      const ConnConfig& config = start.Ports().at(path);
      auto handler = NewModbusHandler(config);
      if (!handler) {
        failed(path, handler.error());
        return;
      }
      start.Pool().Add(path, std::move(*handler));
    });
  }
  // Every thread captures its path and `failed` by reference, so none may outlive this call.
  for (std::thread& t : tasks) t.join();
}

}  // namespace services
