#pragma once
// The application's identity, derived once from the settings.

#include "conn/tls/tls_options.h"
#include "driver/platform_level.h"
#include "driver/settings.h"
#include "utils/result.h"

#include <cstdint>
#include <string>

namespace driver {

// Fixed once NewApp returns; read freely by every task afterwards.
struct Identity {
  std::string driverId;     // driver.id
  std::string driverName;   // driver.name
  std::string distributed;  // driver.distributed
  std::string sendMethod;   // driver.sendMethod; exactly "rabbit" publishes points over AMQP
  std::string serviceId;    // random version-4 UUID, new at every process start
  std::string projectID;    // project, "default" when empty
  std::string host;         // host of the platform gateway
  std::int64_t port = 0;    // port of the platform gateway
  std::string logLevel;     // log.level, as read
  PlatformLevel platformLevel = PlatformLevel::kDebug;  // log.platformLevel (NewApp reads it)
  int mqttQos = 0;          // mqtt.qos: 1 counts a point sent once the broker acknowledged it; else 0
  tls::Options tls;         // tls.*: REST over https and the control channel over wss when enabled
};

// Reads the identity; "驱动id或name不能为空" when driver.id or driver.name is empty. Makes a fresh serviceId.
utils::Result<Identity> ReadIdentity(const Settings& settings);

// The TLS settings of one link: `prefix`.tls.enabled, .ca, .cert, .key, .insecure ("" for the
// platform's own tls.*, "mqtt", "rabbit").
tls::Options ReadTlsOptions(const Settings& settings, std::string_view prefix);

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string NewServiceId();

}  // namespace driver
