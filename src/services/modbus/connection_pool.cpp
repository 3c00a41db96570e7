/*
 * Keeps a map from path to handler under a shared mutex: lookups take it shared, Add and CloseAll
 * take it exclusively. Add reports each newly stored line to the global status board, with its
 * RS-485 settings when those are enabled. CloseAll moves the whole map out under the lock, then
 * closes and reports each line outside it.
 */
#include "services/modbus/connection_pool.h"

#include "diagnostics/status_board.h"

namespace services {

ConnectionPool::HandlerPtr ConnectionPool::Get(const std::string& path) const {
  const std::shared_lock lock(mu_);
  auto it = handlers_.find(path);
  return it == handlers_.end() ? nullptr : it->second;
}

bool ConnectionPool::Add(const std::string& path, HandlerPtr handler) {
  bool added = false;
  {
    std::lock_guard lock(mu_);
    // emplace leaves an existing entry untouched, so a second Add for an open path returns false
    // and the board is not told again.
    added = handlers_.emplace(path, handler).second;
  }
  if (!added) return false;
  std::optional<diagnostics::StatusBoard::Rs485State> shown;
  if (const auto rs485 = handler ? handler->Rs485() : std::nullopt; rs485 && rs485->Enabled) {
    shown.emplace();
    shown->rtsOnSendHigh = rs485->RtsOnSend.value_or(true);
    shown->rtsAfterSendHigh = rs485->RtsAfterSend.value_or(false);
    shown->delayBeforeSendMs = rs485->DelayBeforeSendMs;
    shown->delayAfterSendMs = rs485->DelayAfterSendMs;
    shown->rxDuringTx = rs485->RxDuringTx;
  }
  diagnostics::StatusBoard::Global().LineOpened(path, shown);
  return added;
}

std::size_t ConnectionPool::Size() const {
  const std::shared_lock lock(mu_);
  return handlers_.size();
}

void ConnectionPool::CloseAll(const CloseFn& close, const FailedFn& failed) {
  std::unordered_map<std::string, HandlerPtr> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  // Closing waits for a request in flight on the line: done without the pool's lock.
  for (auto& [path, handler] : handlers) {
    if (utils::Status closed = close(*handler); !closed) failed(path, closed.error());
    diagnostics::StatusBoard::Global().LineClosed(path);
  }
}

}  // namespace services
