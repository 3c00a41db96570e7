/*
 * Maps the log.platformLevel word to a PlatformLevel. ParsePlatformLevel matches the word
 * case-insensitively against a fixed alias list. ReadPlatformLevel falls back to debug, with a
 * problem text, when no alias matches.
 */
#include "driver/platform_level.h"

#include "driver/settings.h"

#include <boost/algorithm/string/predicate.hpp>

#include <utility>

namespace driver {

std::optional<PlatformLevel> ParsePlatformLevel(std::string_view word) {
  static constexpr std::pair<std::string_view, PlatformLevel> kWords[] = {
      {"debug", PlatformLevel::kDebug}, {"trace", PlatformLevel::kDebug}, {"info", PlatformLevel::kInfo},
      {"warn", PlatformLevel::kWarn},   {"warning", PlatformLevel::kWarn}, {"error", PlatformLevel::kError},
      {"off", PlatformLevel::kOff},     {"panic", PlatformLevel::kOff},    {"fatal", PlatformLevel::kOff},
  };
  for (const auto& [name, level] : kWords) {
    // iequals compares the whole word, so "WARN" matches but "warn " does not.
    if (boost::algorithm::iequals(word, name)) return level;
  }
  return std::nullopt;
}

PlatformLevelRead ReadPlatformLevel(const Settings& settings) {
  PlatformLevelRead read;
  const std::string word = settings.GetString("log.platformLevel");
  if (auto level = ParsePlatformLevel(word)) {
    read.level = *level;
  } else {
    // The level keeps its kDebug default, and the text quotes the raw word, even when it is empty.
    read.problem = "配置项 log.platformLevel 的值 \"" + word + "\" 无效(应为 debug、info、warn、error 或 off),按 debug 处理";
  }
  return read;
}

}  // namespace driver
