#pragma once
// Which platform log records (logs/<level>/<device>) are published: `log.platformLevel`, apart
// from the local log's `log.level`. Every record by default ("debug"); a record below the level
// is neither built nor published.
//
//   log.platformLevel   debug | info | warn | error | off, any case; the other words log.level
//                       takes read as it reads them (trace: debug, warning: warn, panic and
//                       fatal: only what is more severe than an error, which is none)

#include <optional>
#include <string>
#include <string_view>

namespace driver {

class Settings;

enum class PlatformLevel { kDebug, kInfo, kWarn, kError, kOff };

// The level a word selects; nullopt for a word outside the list (the empty one included).
std::optional<PlatformLevel> ParsePlatformLevel(std::string_view word);

// The level as read, and the log text when the value was not understood (debug is then used).
struct PlatformLevelRead {
  PlatformLevel level = PlatformLevel::kDebug;
  std::optional<std::string> problem;
};

PlatformLevelRead ReadPlatformLevel(const Settings& settings);

}  // namespace driver
