#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace rtu {

// Receives one trace line (without a line end): each frame sent and received, each idle close.
using TraceSink = std::function<void(std::string_view line)>;

// A sink writing "<prefix>YYYY/MM/DD hh:mm:ss <line>\n" (local time) to `out` as one write.
TraceSink LineTrace(std::FILE* out, std::string prefix);

// Lower-case hex bytes separated by spaces: "01 03 00 0a".
std::string HexBytes(std::span<const std::uint8_t> bytes);

// "YYYY/MM/DD hh:mm:ss " in local time, as a log line starts.
std::string LocalTimestamp();

}  // namespace rtu
