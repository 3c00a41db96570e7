#pragma once
// The two local loggers. Each record is one line with time, level and message.
//
// Level words (case-insensitive) and what is written at them, most severe first: panic, fatal, error,
// warn / warning, info, debug, trace. panic and fatal both keep only critical records.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace logger {

// A new application logger on standard output at `level`; a word outside the list (the empty one
// included) selects error, without a message about it.
std::shared_ptr<spdlog::logger> NewLogger(std::string_view level);

// The process-wide logger: standard error, info level. Used by the settings start-up, the app's
// construction and the connection wrappers.
spdlog::logger& Process();

// The level a word selects, as NewLogger reads it.
spdlog::level::level_enum ParseLevel(std::string_view level);

}  // namespace logger
