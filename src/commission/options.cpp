/*
 * Turns the commissioning commands' option values into plain values, each parser returning the
 * usage error text when a word is malformed. Compound values are cut with Split, and each piece is
 * checked by ParseArea or ParseNumber. Range errors therefore read alike, prefixed by what the
 * piece was (offset, count, slave id, baud rate).
 */
#include "commission/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace commission {

namespace {

// Indexed by Area's numeric value, so this order must match the enum: AreaName and ParseArea both
// convert through the index.
constexpr std::string_view kAreas[] = {"coil", "discrete", "holding", "input"};

}  // namespace

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  // Each pass emits the text up to the next separator, and the rest once none remains: "a::b"
  // gives a, an empty word and b, and an empty text gives one empty word.
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool WantsHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; });
}

std::string_view AreaName(Area area) { return kAreas[static_cast<std::size_t>(area)]; }

utils::Result<Area> ParseArea(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kAreas); ++i) {
    if (text == kAreas[i]) return static_cast<Area>(i);
  }
  return utils::Err("unknown area \"" + std::string(text) + "\" (coil, discrete, holding or input)");
}

utils::Result<std::int64_t> ParseNumber(std::string_view text, std::int64_t min, std::int64_t max) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "12x", " 12" and "+12" fail; digits beyond the int64 range
  // give an error code instead of a wrapped value.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return utils::Err("\"" + std::string(text) + "\" is not a number from " + std::to_string(min) + " to " +
                      std::to_string(max));
  }
  return v;
}

utils::Result<double> ParseDecimal(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // isfinite refuses "inf" and "nan", which from_chars accepts as doubles.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return utils::Err("\"" + std::string(text) + "\" is not a number");
  }
  return v;
}

utils::Result<ReadSpec> ParseRead(std::string_view text) {
  const auto parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    return utils::Err("--read wants AREA:OFFSET[:COUNT], e.g. holding:0:4; got \"" + std::string(text) + "\"");
  }
  ReadSpec want;
  auto area = ParseArea(parts[0]);
  if (!area) return utils::Err(area.error());
  want.area = *area;
  auto offset = ParseNumber(parts[1], 0, 65535);
  if (!offset) return utils::Err("offset " + offset.error());
  want.offset = static_cast<std::uint16_t>(*offset);
  if (parts.size() == 3) {
    const bool bits = want.area == Area::kCoil || want.area == Area::kDiscrete;
    // The caps are the Modbus per-request limits: 2000 bits for coils and discrete inputs, 125
    // registers for holding and input.
    auto count = ParseNumber(parts[2], 1, bits ? 2000 : 125);
    if (!count) return utils::Err("count " + count.error());
    want.count = static_cast<std::uint16_t>(*count);
  }
  // The sum is taken in int, so it cannot wrap: holding:65535:2 gives 65537 and fails, while
  // holding:65535 with the default count 1 reaches exactly 65536 and passes.
  if (want.offset + want.count > 65536) return utils::Err("the read ends beyond address 65535");
  return want;
}

utils::Result<WriteSpec> ParseWrite(std::string_view text) {
  const auto eq = text.find('=');
  const auto head = Split(text.substr(0, eq), ':');
  // With no '=', substr(0, npos) is the whole text, so head is still well formed and the npos test
  // rejects it; "coil:5=" fails through eq + 1 == size.
  if (eq == std::string_view::npos || head.size() != 2 || eq + 1 == text.size()) {
    return utils::Err("--write wants AREA:OFFSET=VALUE[,VALUE...], e.g. coil:5=1 or holding:10=1234; got \"" +
                      std::string(text) + "\"");
  }
  WriteSpec want;
  auto area = ParseArea(head[0]);
  if (!area) return utils::Err(area.error());
  if (*area != Area::kCoil && *area != Area::kHolding) return utils::Err("only coil and holding can be written");
  want.area = *area;
  auto offset = ParseNumber(head[1], 0, 65535);
  if (!offset) return utils::Err("offset " + offset.error());
  want.offset = static_cast<std::uint16_t>(*offset);
  for (std::string_view v : Split(text.substr(eq + 1), ',')) {
    if (v.empty()) return utils::Err("empty value in --write " + std::string(text));
    // Values stay strings; a holding value is encoded later by its data type, so its range is not
    // checked here.
    if (want.area == Area::kCoil && v != "0" && v != "1") return utils::Err("a coil value is 0 or 1, not " + std::string(v));
    want.values.emplace_back(v);
  }
  return want;
}

utils::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  double scale = 1;  // to milliseconds
  std::string_view number = text;
  // "ms" is tested before "s" because it also ends in s; with no suffix the number is
  // milliseconds, and "1.5s" gives 1.5 × 1000 = 1500 ms.
  if (text.ends_with("ms")) {
    number.remove_suffix(2);
  } else if (text.ends_with("s")) {
    number.remove_suffix(1);
    scale = 1000;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  const double ms = v * scale;
  // !(ms >= 1) also refuses NaN. The floor is 1 ms and the ceiling 3600e3 ms (one hour): "0.4ms"
  // fails, while "1.4ms" passes and rounds to 1 ms.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !(ms >= 1) || ms > 3600e3) {
    return utils::Err("time-out \"" + std::string(text) + "\" is not a duration such as 100ms or 2s (1 ms to 1 h)");
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

utils::Result<std::vector<std::uint8_t>> ParseSlaves(std::string_view text) {
  // The set drops duplicates and sorts, so "5,1-3,2" gives 1, 2, 3, 5.
  std::set<std::uint8_t> ids;
  for (std::string_view part : Split(text, ',')) {
    const auto dash = part.find('-');
    auto from = ParseNumber(part.substr(0, dash), 1, 247);
    if (!from) return utils::Err("slave id " + from.error());
    std::int64_t to = *from;
    if (dash != std::string_view::npos) {
      // The range end's lower bound is its start, so "9-3" fails instead of giving no ids.
      auto last = ParseNumber(part.substr(dash + 1), *from, 247);
      if (!last) return utils::Err("slave range end " + last.error());
      to = *last;
    }
    for (std::int64_t id = *from; id <= to; ++id) ids.insert(static_cast<std::uint8_t>(id));
  }
  return std::vector<std::uint8_t>(ids.begin(), ids.end());
}

utils::Result<std::vector<int>> ParseBauds(std::string_view text) {
  std::vector<int> out;
  for (std::string_view part : Split(text, ',')) {
    auto baud = ParseNumber(part, 50, 4000000);
    if (!baud) return utils::Err("baud rate " + baud.error());
    out.push_back(static_cast<int>(*baud));
  }
  return out;
}

utils::Result<std::vector<std::string>> ParseParities(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view part : Split(text, ',')) {
    // Case matters: "n" is refused.
    if (part != "N" && part != "E" && part != "O") {
      return utils::Err("parity \"" + std::string(part) + "\" is not N, E or O");
    }
    out.emplace_back(part);
  }
  return out;
}

}  // namespace commission
