// Fuzz target: the settings file as an operator may leave it, read through the settings store's
// file step (the text the driver reads from ./etc/config.*) and looked up under the kinds the driver
// asks for.

#include "driver/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto loaded = driver::Settings::FromFileText(text, "config.yaml",
                                               [](const std::string&) { return std::optional<std::string>(); });
  if (loaded) {
    for (const char* key : {"mqtt.port", "driver.id", "driver.timeout", "pprof", "log.level", "a.b.c"}) {
      (void)loaded->GetString(key);
      (void)loaded->GetInt(key);
      (void)loaded->GetBool(key);
    }
  }
  return 0;
}
