/*
 * Runs the watchdog's loop on its own thread: each period it collects the start's port paths with
 * no connection in the pool and passes them to openLines, logging every path that fails to open.
 */
#include "services/modbus/reconnect_watchdog.h"

#include "services/modbus/line_opener.h"

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

namespace services {

ReconnectWatchdog::ReconnectWatchdog(driver::App& app, std::shared_ptr<DriverStart> start,
                                     std::chrono::milliseconds period, std::atomic<int>& alive)
    : app_(app), start_(std::move(start)), period_(period), alive_(alive) {
  // Counted before the thread starts, and dropped only as run returns.
  ++alive_;
  task_ = std::thread([this] { run(); });
}

ReconnectWatchdog::~ReconnectWatchdog() {
  if (task_.joinable()) task_.join();
}

void ReconnectWatchdog::run() {
  auto logger = app_.GetLogger();
  while (!start_->WaitCancelled(period_)) {
    std::vector<std::string> missing;
    for (const auto& [path, config] : start_->Ports()) {
      if (!start_->Pool().Has(path)) missing.push_back(path);
    }
    openLines(*start_, missing, [&](const std::string& path, const std::string& error) {
      logger->error("重新连接 [{}] 错误,{}", path, error);
    });
  }
  logger->info("重启关闭连接检查");
  --alive_;
}

}  // namespace services
