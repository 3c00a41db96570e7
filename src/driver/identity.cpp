/*
 * Reads the application identity from the settings. ReadIdentity first checks the id and name,
 * then copies the other keys and normalises the QoS and project. It reads the platform's own TLS
 * block through ReadTlsOptions with an empty prefix, and draws a fresh serviceId on each call.
 */
#include "driver/identity.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace driver {

std::string NewServiceId() {
  // Because the generator is thread_local, each thread sets up its own generator once, and calls
  // from different threads share no generator state.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

tls::Options ReadTlsOptions(const Settings& settings, std::string_view prefix) {
  // The prefix "" gives keys like "tls.enabled", and "mqtt" gives "mqtt.tls.enabled".
  const std::string base = prefix.empty() ? "tls." : std::string(prefix) + ".tls.";
  tls::Options o;
  o.enabled = settings.GetBool(base + "enabled");
  o.ca = settings.GetString(base + "ca");
  o.cert = settings.GetString(base + "cert");
  o.key = settings.GetString(base + "key");
  o.insecure = settings.GetBool(base + "insecure");
  return o;
}

utils::Result<Identity> ReadIdentity(const Settings& settings) {
  Identity id;
  id.driverId = settings.GetString("driver.id");
  id.driverName = settings.GetString("driver.name");
  // This is checked before any other key is read; on failure no identity is returned.
  if (id.driverId.empty() || id.driverName.empty()) return utils::Err("驱动id或name不能为空");
  id.distributed = settings.GetString("driver.distributed");
  id.sendMethod = settings.GetString("driver.sendMethod");
  // Any value other than 1, such as 0, 2 or an absent key, gives QoS 0.
  id.mqttQos = settings.GetInt("mqtt.qos") == 1 ? 1 : 0;
  id.logLevel = settings.GetString("log.level");
  id.projectID = settings.GetString("project");
  if (id.projectID.empty()) id.projectID = "default";
  id.host = settings.GetString("host");
  id.port = settings.GetInt("port");
  id.tls = ReadTlsOptions(settings, "");
  id.serviceId = NewServiceId();
  return id;
}

}  // namespace driver
