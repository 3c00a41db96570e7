#pragma once
// What the runtime offers a driver.

#include "driver/driver.h"
#include "driver/handler.h"
#include "driver/log_record.h"
#include "driver/point.h"
#include "json/any.h"
#include "utils/result.h"

#include <memory>
#include <string>
#include <vector>

namespace api {
class Client;
}
namespace spdlog {
class logger;
}

namespace driver {

// All operations may be called from any thread.
class App {
 public:
  virtual ~App() = default;

  // The platform REST client, alive as long as the App.
  virtual api::Client& ApiClient() = 0;
  // The application logger (standard output, level from the settings).
  virtual std::shared_ptr<spdlog::logger> GetLogger() = 0;

  // Platform log records about one device (`uid`), published on logs/<level>/<uid> whatever the local
  // log level, unless below the platform's level (log.platformLevel). `msg` is written in its JSON
  // form. Publish failures are dropped; these never throw.
  virtual void LogDebug(const std::string& uid, const json::Any& msg) = 0;
  virtual void LogInfo(const std::string& uid, const json::Any& msg) = 0;
  virtual void LogWarn(const std::string& uid, const json::Any& msg) = 0;
  virtual void LogError(const std::string& uid, const json::Any& msg) = 0;
  // A debug record whose message is the text `message` writes: the same record as LogDebug(uid, that
  // text). The runtime writes the text straight into the record, and calls `message` only when the
  // platform's level takes debug records; this default builds it first.
  virtual void LogDebugText(const std::string& uid, TextMessage message) {
    std::string text;
    message(text);
    LogDebug(uid, json::Any(std::move(text)));
  }

  // Runs the control channel and serves `driver` until the process is told to stop; ends the process.
  [[noreturn]] virtual void Start(Driver& driver, std::vector<Handler*> handlers) = 0;

  // Shapes every field of `point` by its tag and hands the device's payload to the uplink, which
  // keeps it until the broker confirms it: never a wait for the broker. Fails when the payload
  // cannot be written, the topic is invalid, or the uplink cannot take it (no spool while the link
  // is down, its queue full, or stopped). With the point's report filter,
  // only the fields it reports are published, and nothing (with success) when it holds the point
  // back.
  virtual utils::Status WritePoints(const Point& point) = 0;

  // Between these two, the publishes of the calling thread may be held back to leave together (one
  // write to the network for a poll's messages); each still completes as usual. Every Begin is
  // matched by one End (use PublishBatch); never hold one across a wait. Default: nothing held.
  virtual void BeginPublishBatch() {}
  virtual void EndPublishBatch() {}
};

// Holds an App's publishes together for its lifetime (see App::BeginPublishBatch).
class PublishBatch {
 public:
  explicit PublishBatch(App& app) : app_(app) { app_.BeginPublishBatch(); }
  ~PublishBatch() { app_.EndPublishBatch(); }
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

 private:
  App& app_;
};

}  // namespace driver
