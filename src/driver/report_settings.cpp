/*
 * Reads the report-by-exception settings. trim and lower normalise the raw texts; Deadband::Parse
 * and FromJson turn a text or a JSON number into a band; Exceeded is the comparison the filter
 * runs for each numeric value. ReadReportSettings reads the three driver.* keys, keeps the default
 * of any value it cannot read, and adds one problem text for it.
 */
#include "driver/report_settings.h"

#include "driver/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

namespace driver {
namespace {

// Only spaces and tabs count as blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII letters only; every other byte, including UTF-8, is left as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<Deadband> Deadband::Parse(std::string_view text) {
  text = trim(text);
  Deadband band;
  // The % is stripped before the number is parsed, so "1 %" is accepted as 1 percent.
  if (!text.empty() && text.back() == '%') {
    band.relative = true;
    text = trim(text.substr(0, text.size() - 1));
  }
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  // from_chars rejects a leading '+'; "inf" and "nan" parse but fail the isfinite test, and "0.5x"
  // fails because ptr stops before end.
  auto [ptr, ec] = std::from_chars(text.data(), end, band.amount);
  if (ec != std::errc() || ptr != end || !std::isfinite(band.amount) || band.amount < 0) return std::nullopt;
  // "-0" passes the amount < 0 test; the assignment makes it +0 so Text prints "0".
  if (band.amount == 0) band.amount = 0;  // no negative zero
  return band;
}

std::optional<Deadband> Deadband::FromJson(const json::Any& value) {
  return std::visit(
      [](const auto& x) -> std::optional<Deadband> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return Parse(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_arithmetic_v<T>) {
          const double amount = static_cast<double>(x);
          if (!std::isfinite(amount) || amount < 0) return std::nullopt;
          return Deadband{amount == 0 ? 0.0 : amount, false};
        } else {
          return std::nullopt;
        }
      },
      value);
}

bool Deadband::Exceeded(double last, double now) const {
  // A non-finite side reports only when the two differ; NaN compares unequal to itself, so a NaN
  // always reports.
  if (!std::isfinite(last) || !std::isfinite(now)) return last != now;
  // Example: 1% around last = 200 gives a band of 2; now = 202.5 is beyond it, 202 is not
  // (strictly greater). Around last = 0 a relative band is 0, so any change reports.
  const double band = relative ? std::fabs(last) * amount / 100.0 : amount;
  return std::fabs(now - last) > band;
}

std::string Deadband::Text() const {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same double.
  const auto end = std::to_chars(buf, buf + sizeof buf, amount).ptr;
  std::string out(buf, end);
  if (relative) out += '%';
  return out;
}

ReportSettingsRead ReadReportSettings(const Settings& settings) {
  ReportSettingsRead read;
  // Empty and "every" both keep kEvery; the problem text quotes the raw, untrimmed value.
  const std::string mode = lower(trim(settings.GetString("driver.report")));
  if (mode == "change") {
    read.settings.mode = ReportMode::kChange;
  } else if (mode != "every" && !mode.empty()) {
    read.problems.push_back("配置项 driver.report 的值 \"" + settings.GetString("driver.report") +
                            "\" 无效(应为 every 或 change),按 every 处理");
  }
  const std::string band = settings.GetString("driver.deadband");
  // A blank value keeps the default band of 0, which reports any change.
  if (!trim(band).empty()) {
    if (auto parsed = Deadband::Parse(band)) {
      read.settings.deadband = *parsed;
    } else {
      read.problems.push_back("配置项 driver.deadband 的值 \"" + band + "\" 无效(应为如 0.5 或 1% 的非负数),按 0 处理");
    }
  }
  const std::string heartbeat(trim(settings.GetString("driver.heartbeat")));
  if (!heartbeat.empty()) {
    // Integer from_chars rejects "1.5" and "+5"; "-1" parses and is caught by seconds < 0.
    std::int64_t seconds = -1;
    const char* end = heartbeat.data() + heartbeat.size();
    auto [ptr, ec] = std::from_chars(heartbeat.data(), end, seconds);
    if (ec != std::errc() || ptr != end || seconds < 0) {
      read.problems.push_back("配置项 driver.heartbeat 的值 \"" + heartbeat + "\" 无效(应为非负整数秒),按 300 处理");
    } else {
      // Beyond ten years is never, and would overflow a clock's nanoseconds.
      read.settings.heartbeat = std::chrono::seconds(std::min<std::int64_t>(seconds, 10LL * 366 * 24 * 3600));
    }
  }
  return read;
}

}  // namespace driver
