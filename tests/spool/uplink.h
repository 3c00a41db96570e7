#pragma once
// The driver's uplink as the outage tests drive it: an app publishing over MQTT, keeping what
// cannot go in a spool.

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/application.h"
#include "logger/logger.h"
#include "spool/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace spooltest {

// The driver's uplink as these tests drive it: an app publishing over MQTT at `qos`, keeping what
// cannot go in a spool under `spoolDir`. Empty (with the test failed) when either cannot be made.
struct Uplink {
  mqtt::Mqtt* client = nullptr;
  spool::Store* held = nullptr;
  std::unique_ptr<driver::app> app;
};

inline Uplink OpenUplink(std::vector<utils::HostPort> nodes, const mqtt::Timing& timing, const std::string& spoolDir,
                         int qos, const std::string& name) {
  Uplink up;
  auto m = mqtt::NewMqtt(std::move(nodes), "", "", timing);
  if (!m.ok()) {
    ADD_FAILURE() << m.error();
    return up;
  }
  spool::Store::Options options;
  options.dir = spoolDir;
  auto store = spool::Store::Open(options);
  if (!store.ok()) {
    ADD_FAILURE() << store.error();
    return up;
  }
  up.client = m->get();
  up.held = store->get();
  driver::Identity id;
  id.driverId = name;
  id.projectID = "p";
  id.mqttQos = qos;
  up.app = std::make_unique<driver::app>(id, logger::NewLogger("error"), std::move(*m), nullptr, nullptr,
                                         std::move(*store));
  return up;
}

}  // namespace spooltest
