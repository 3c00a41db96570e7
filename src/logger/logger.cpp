/*
 * Builds the program's spdlog loggers, all with one line pattern. NewLogger makes a new
 * standard-output logger at the level ParseLevel reads from a word, while Process builds a single
 * standard-error logger on its first call and returns that same logger on every later call.
 */
#include "logger/logger.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace logger {
namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%l] %v";

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter keeps bytes above 0x7F from reaching std::tolower as negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

spdlog::level::level_enum ParseLevel(std::string_view level) {
  const std::string w = lower(level);
  if (w == "panic" || w == "fatal") return spdlog::level::critical;
  if (w == "error") return spdlog::level::err;
  if (w == "warn" || w == "warning") return spdlog::level::warn;
  if (w == "info") return spdlog::level::info;
  if (w == "debug") return spdlog::level::debug;
  if (w == "trace") return spdlog::level::trace;
  return spdlog::level::err;
}

std::shared_ptr<spdlog::logger> NewLogger(std::string_view level) {
  auto log = std::make_shared<spdlog::logger>("app", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  log->set_pattern(kPattern);
  log->set_level(ParseLevel(level));
  return log;
}

spdlog::logger& Process() {
  // Built on the first call, and C++ makes the initialisation of a function-local static
  // thread-safe.
  static const std::shared_ptr<spdlog::logger> log = [] {
    auto l = std::make_shared<spdlog::logger>("process", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern(kPattern);
    l->set_level(spdlog::level::info);
    // Since the level is also info, every record this logger writes is flushed at once.
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *log;
}

}  // namespace logger
