#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace rtu {

// Receives the trace of one request exchange (each frame sent and received) or of an idle close:
// one or more lines, each ending with '\n'.
using TraceSink = std::function<void(std::string_view lines)>;

// A sink writing "<prefix>YYYY/MM/DD hh:mm:ss <line>\n" (local time, when the block arrives) for
// each line of a block to `out`, the whole block as one write: an exchange's lines stay together
// and cost one flush. With `hold`, blocks are kept and written together once 8 KB are kept, once
// the oldest kept block is a second old, when an empty block asks for it, and when the sink ends:
// a busy line writes its trace every few dozen exchanges instead of at each.
TraceSink LineTrace(std::FILE* out, std::string prefix, bool hold = false);

// Lower-case hex bytes separated by spaces: "01 03 00 0a".
std::string HexBytes(std::span<const std::uint8_t> bytes);
void AppendHexBytes(std::string& out, std::span<const std::uint8_t> bytes);

// "YYYY/MM/DD hh:mm:ss " in local time, as a log line starts.
std::string LocalTimestamp();

}  // namespace rtu
