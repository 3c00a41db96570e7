#pragma once
// The command-line words of the commissioning commands (probe, scan), parsed into plain values.
// Each parser returns the usage error text when the word is malformed.

#include "utils/result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace commission {

// A Modbus data area as typed on the command line: "coil", "discrete", "holding", "input".
enum class Area : std::uint8_t { kCoil, kDiscrete, kHolding, kInput };

std::string_view AreaName(Area area);
utils::Result<Area> ParseArea(std::string_view text);

// "AREA:OFFSET:COUNT" (COUNT defaults to 1), e.g. "holding:0:4".
struct ReadSpec {
  Area area = Area::kHolding;
  std::uint16_t offset = 0;
  std::uint16_t count = 1;
};
utils::Result<ReadSpec> ParseRead(std::string_view text);

// "AREA:OFFSET=VALUE[,VALUE...]" for coil or holding, e.g. "coil:5=1", "holding:10=1234,5".
struct WriteSpec {
  Area area = Area::kHolding;
  std::uint16_t offset = 0;
  std::vector<std::string> values;  // as typed; encoded by the data type when written
};
utils::Result<WriteSpec> ParseWrite(std::string_view text);

// "100ms", "2s", "1.5s" or plain milliseconds "250"; more than 0 and at most one hour.
utils::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Slave ids "1-247", "3,17" or "1-10,20"; each 1 to 247; duplicates removed, ascending.
utils::Result<std::vector<std::uint8_t>> ParseSlaves(std::string_view text);

// Comma-separated baud rates, e.g. "9600,19200".
utils::Result<std::vector<int>> ParseBauds(std::string_view text);

// Comma-separated parities among N, E, O.
utils::Result<std::vector<std::string>> ParseParities(std::string_view text);

// A whole decimal number within [min, max].
utils::Result<std::int64_t> ParseNumber(std::string_view text, std::int64_t min, std::int64_t max);

// A decimal number such as "230.4", "-12" or "1e3"; finite.
utils::Result<double> ParseDecimal(std::string_view text);

// Whether the words ask for the usage text (-h, --help).
bool WantsHelp(const std::vector<std::string>& args);

// Words split at `sep`; empty words kept.
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace commission
