// A process running App::Start against a gateway on 127.0.0.1:PORT (argv[1]) with a driver whose Stop
// fails and one hook; everything it does goes to standard output. The control action "debug" with
// the data "stall" makes the driver report that it has stopped making progress.

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/application.h"
#include "logger/logger.h"

#include <atomic>
#include <iostream>

namespace {

class StopFails : public driver::Driver {
 public:
  utils::Result<json::Any> Debug(driver::App&, std::string_view data) override {
    if (data == "stall") stalled_.store(true);
    return json::Any();
  }
  utils::Status Reload(driver::App&, std::string_view) override { return {}; }
  utils::Result<json::Any> Run(driver::App&, const std::string&, std::string_view) override { return json::Any(); }
  utils::Result<std::string> Schema(driver::App&) override { return std::string(); }
  utils::Status Start(driver::App& app, std::string_view config) override {
    app.GetLogger()->info("driver start {}", config);
    return {};
  }
  utils::Status Stop(driver::App&) override { return utils::Err("stop failed"); }
  bool Alive() override { return !stalled_.load(); }

 private:
  std::atomic<bool> stalled_{false};
};

class Hook : public driver::Handler {
 public:
  void Start() override { std::cout << "hook start" << std::endl; }
  void Stop() override { std::cout << "hook stop" << std::endl; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  driver::Identity id;
  id.driverId = "d1";
  id.driverName = "child";
  id.serviceId = "svc";
  id.projectID = "default";
  id.host = "127.0.0.1";
  id.port = std::stoll(argv[1]);
  auto api = api::NewClient("http", id.host, id.port, "ak", "sk");
  driver::app app(id, logger::NewLogger("debug"), nullptr, nullptr, std::move(api));
  StopFails driver;
  Hook hook;
  app.Start(driver, {&hook});
}
