// A separate process publishing points through the app's path with a spool, for the kill -9 test:
//   spool_feeder PORT SPOOL_DIR BASE_TIME
// Four devices d0..d3, 25 points/s each; point i of a device has the time BASE_TIME + i. Prints
// "produced N" (points per device so far) every ten points per device.

#include "api/client.h"
#include "conn/rabbit/amqp.h"
#include "conn/mqtt/mqtt.h"
#include "driver/application.h"
#include "logger/logger.h"
#include "spool/store.h"

#include "spool/points.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  mqtt::Timing timing;
  timing.publish = std::chrono::seconds(2);
  auto m = mqtt::NewMqtt("127.0.0.1", std::stoi(argv[1]), "", "", timing);
  if (!m) {
    std::printf("%s\n", m.error().c_str());
    return 1;
  }
  spool::Store::Options options;
  options.dir = argv[2];
  auto store = spool::Store::Open(options);
  if (!store) {
    std::printf("%s\n", store.error().c_str());
    return 1;
  }
  driver::Identity id;
  id.driverId = "feeder";
  id.projectID = "p";
  id.mqttQos = 1;
  driver::app app(id, logger::NewLogger("error"), std::move(*m), nullptr, nullptr, std::move(*store));
  const std::int64_t base = std::stoll(argv[3]);
  auto next = std::chrono::steady_clock::now();
  for (std::int64_t i = 0;; ++i) {
    for (int d = 0; d < 4; ++d) (void)app.WritePoints(spooltest::MakePoint("d" + std::to_string(d), base + i));
    if ((i + 1) % 10 == 0) {
      std::printf("produced %lld\n", static_cast<long long>(i + 1));
      std::fflush(stdout);
    }
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);  // the pace of a poll, not a wait for a condition
  }
}
