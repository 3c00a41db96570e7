#pragma once
// The application: identity derived from the settings, the loggers, the platform connections, and
// the runtime side of the driver contract.

#include "diagnostics/status_board.h"
#include "driver/app.h"
#include "driver/identity.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mqtt {
class Mqtt;
}
namespace rabbit {
class Amqp;
}
namespace websocket {
class Conn;
}
namespace spool {
class Store;
class Forwarder;
class Link;
}

namespace driver {

class app final : public App {
 public:
  // `rabbit` is required when identity.sendMethod is "rabbit"; `api` may be null in tests that do not
  // use it. The connections are owned for the life of the app. With a `spool`, points that cannot be
  // published are kept there and replayed (store-and-forward); without one they are lost.
  app(Identity identity, std::shared_ptr<spdlog::logger> logger, std::unique_ptr<mqtt::Mqtt> mqtt,
      std::unique_ptr<rabbit::Amqp> rabbit, std::unique_ptr<api::Client> api,
      std::unique_ptr<spool::Store> spool);
  // Without store-and-forward.
  app(Identity identity, std::shared_ptr<spdlog::logger> logger, std::unique_ptr<mqtt::Mqtt> mqtt,
      std::unique_ptr<rabbit::Amqp> rabbit, std::unique_ptr<api::Client> api);
  ~app() override;
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  api::Client& ApiClient() override;
  std::shared_ptr<spdlog::logger> GetLogger() override;

  void LogDebug(const std::string& uid, const json::Any& msg) override;
  void LogInfo(const std::string& uid, const json::Any& msg) override;
  void LogWarn(const std::string& uid, const json::Any& msg) override;
  void LogError(const std::string& uid, const json::Any& msg) override;
  void LogDebugText(const std::string& uid, TextMessage message) override;
  void BeginPublishBatch() override;
  void EndPublishBatch() override;
  // A platform log record without device, on logs/<topic>; published unless log.platformLevel is off.
  void Log(const std::string& topic, const json::Any& msg);

  [[noreturn]] void Start(Driver& driver, std::vector<Handler*> handlers) override;

  // Publishes the point (MQTT topic data/<project>/<id>, or AMQP routing key data.<project>.<id>).
  // With a spool, a point that cannot go out (or whose device still has points held) is kept and
  // published later by the replay thread, in order; the failed publish's error is still returned.
  utils::Status WritePoints(const Point& point) override;
  // Ends replaying and writes the spool's unwritten points to disk (the stop sequence).
  void StopSpool();

  const Identity& identity() const { return identity_; }

 private:
  // Hands a platform log record to the uplink (best effort, MQTT QoS 0).
  void send(const std::string& topic, const std::string& payload);
  // Closes MQTT and, for the send method "rabbit", AMQP: publishes in progress fail at once, none
  // follows. Idempotent and thread-safe (the stop sequence).
  void closeUplinks();
  // True when records of `level` go to the platform (log.platformLevel).
  bool publishes(PlatformLevel level) const;
  void logRecord(PlatformLevel level, const std::string& topic, const std::string* uid, const json::Any& msg);

  const Identity identity_;
  const std::shared_ptr<spdlog::logger> logger_;  // the application logger
  const std::unique_ptr<mqtt::Mqtt> mqtt_;        // always present
  const std::unique_ptr<rabbit::Amqp> rabbit_;    // present when sendMethod is "rabbit"
  const std::unique_ptr<api::Client> api_;
  const std::unique_ptr<spool::Store> spool_;        // null: store-and-forward off
  const std::unique_ptr<spool::Link> link_;          // the send method's broker; null without one
  const std::unique_ptr<spool::Forwarder> forwarder_;  // the uplink: present with link_

  // The control channel's current connection (run loop); guarded by wsMutex_.
  std::mutex wsMutex_;
  std::shared_ptr<websocket::Conn> ws_;
  std::atomic<bool> stopped_{false};  // set once the runtime stops

  // Status page: the broker links and the spool, withdrawn before what they read is released.
  diagnostics::StatusBoard::Registration mqttLink_;
  diagnostics::StatusBoard::Registration amqpLink_;
  diagnostics::StatusBoard::Registration spoolState_;
};

// Builds the app from the process-wide settings: checks driver.id and driver.name ("驱动id或name不能为空",
// nothing opened yet), opens MQTT and, for the send method "rabbit", AMQP, builds the REST client, and
// opens the spool under buffer.dir unless buffer.maxBytes is 0 (a spool that cannot be opened is
// logged, "打开缓存错误,<reason>", and the driver runs without it).
// A connection failure is fatal: logged on the process-wide logger ("连接mqtt错误, ...") and status 1.
utils::Result<std::unique_ptr<app>> NewApp();

}  // namespace driver
