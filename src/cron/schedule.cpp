#include "cron/schedule.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace cron {
namespace {

constexpr std::string_view kEveryPrefix = "@every ";

// Nanoseconds per unit, longest unit names first so "ms" is not read as "m".
struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},           {"\xC2\xB5s", 1000},
                           {"ms", 1000000},     {"s", 1000000000},      {"m", 60000000000},
                           {"h", 3600000000000}};

// Magnitude in nanoseconds (sign handled by the caller); none when the text is malformed or the
// value exceeds 2^63 nanoseconds.
std::optional<std::uint64_t> parseMagnitude(std::string_view s) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (s.empty()) return std::nullopt;
  if (s == "0") return 0;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      else whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    const bool had_whole = i > 0;
    // Fraction digits: keep up to 18 of them, enough for nanosecond precision of any unit.
    std::uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        had_frac = true;
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!had_whole && !had_frac) return std::nullopt;
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr || overflow) return std::nullopt;
    s.remove_prefix(unit->name.size());
    if (whole > kLimit / unit->nanos) return std::nullopt;
    std::uint64_t value = whole * unit->nanos;
    // frac/scale of a unit, computed without overflow: scale ≤ 1e18 and unit ≤ 3.6e12.
    const long double part = static_cast<long double>(frac) * static_cast<long double>(unit->nanos) /
                             static_cast<long double>(scale);
    value += static_cast<std::uint64_t>(part);
    if (value > kLimit || total > kLimit - value) return std::nullopt;
    total += value;
  }
  return total;
}

utils::Error invalid(std::string_view text, std::string_view duration) {
  return utils::Err("failed to parse duration " + std::string(text) + ": time: invalid duration \"" +
                    std::string(duration) + "\"");
}

}  // namespace

TimePoint Schedule::Next(TimePoint t) const {
  const TimePoint base = std::chrono::floor<std::chrono::seconds>(t);
  // Intervals of centuries would overflow the clock's nanoseconds: such a job never comes due.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - base);
  if (Every >= room) return TimePoint::max();
  return base + Every;
}

Instant Schedule::Next(Instant now, TimePoint wall) const {
  const TimePoint due = Next(wall);
  if (due == TimePoint::max()) return Instant::max();
  const auto ahead = std::chrono::duration_cast<Instant::duration>(due - wall);
  if (ahead >= Instant::max() - now) return Instant::max();
  return now + ahead;
}

utils::Result<Schedule> ParseSchedule(std::string_view text) {
  if (text.substr(0, kEveryPrefix.size()) != kEveryPrefix) {
    return utils::Err("unsupported schedule \"" + std::string(text) + "\": expected \"@every <duration>\"");
  }
  std::string_view duration = text.substr(kEveryPrefix.size());
  std::string_view body = duration;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::optional<std::uint64_t> nanos = parseMagnitude(body);
  // 2^63 ns fits only as a negative duration.
  if (!nanos || (*nanos == (std::uint64_t{1} << 63) && !negative)) return invalid(text, duration);
  Schedule schedule;
  const auto whole_seconds = static_cast<std::int64_t>(*nanos / 1000000000ULL);
  if (!negative && whole_seconds >= 1) schedule.Every = std::chrono::seconds(whole_seconds);
  return schedule;
}

}  // namespace cron
