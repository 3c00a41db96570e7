// Fuzz target: the settings file as an operator may leave it, read through the settings store and
// looked up under the kinds the driver asks for.

#include "driver/settings.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// A folder of this process's own for the file (memory-backed when /dev/shm exists).
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto d = base / ("mrd-fuzz-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(folder() / "config.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = driver::Settings::Load({}, folder(), [](const std::string&) { return std::optional<std::string>(); });
  if (auto* settings = std::get_if<driver::Settings>(&loaded)) {
    for (const char* key : {"mqtt.port", "driver.id", "driver.timeout", "pprof", "log.level", "a.b.c"}) {
      (void)settings->GetString(key);
      (void)settings->GetInt(key);
      (void)settings->GetBool(key);
    }
  }
  return 0;
}
