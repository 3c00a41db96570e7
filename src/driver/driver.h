#pragma once
// What a driver implements: the runtime calls these from its control channel (one request at a time)
// and once from the initial configuration fetch. Every operation receives the App it runs under.

#include "json/any.h"
#include "utils/result.h"

#include <string>
#include <string_view>

namespace driver {

class App;

class Driver {
 public:
  virtual ~Driver() = default;

  // Control action "debug": any result, written into the reply as JSON (null when empty).
  virtual utils::Result<json::Any> Debug(App& app, std::string_view data) = 0;
  // Control action "reload": `config` is the driver configuration document (JSON text).
  virtual utils::Status Reload(App& app, std::string_view config) = 0;
  // Control action "run": `command` is the JSON text of one command for node `nodeId`.
  virtual utils::Result<json::Any> Run(App& app, const std::string& nodeId, std::string_view command) = 0;
  // Control action "schema".
  virtual utils::Result<std::string> Schema(App& app) = 0;
  // Control action "start", and once after the first configuration fetch.
  virtual utils::Status Start(App& app, std::string_view config) = 0;
  // Once, when the process is told to stop.
  virtual utils::Status Stop(App& app) = 0;
  // Whether the driver's own machinery (its scheduler) keeps making progress. While it does not,
  // the runtime stops feeding the service manager's watchdog, which then restarts the process.
  // Called every few seconds from the runtime's main thread: must not block.
  virtual bool Alive() { return true; }
};

}  // namespace driver
