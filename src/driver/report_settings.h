#pragma once
// Report by exception: which polls become points, and what they carry. Off by default ("every":
// every poll publishes all its tags). With "change", a poll publishes only the tags that moved
// beyond their deadband, and a full point at least every `heartbeat` seconds.
//
//   driver.report     every | change
//   driver.deadband   default threshold of numeric tags: absolute ("0.5") or relative to the last
//                     reported value ("1%"); 0 reports any change
//   driver.heartbeat  seconds after which a full point goes out even if nothing moved; 0 never
//
// A tag's own "deadband" member (same forms, a number or a text) overrides the default.

#include "json/any.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace driver {

class Settings;

// How far a numeric value must move from the last reported one before it is reported again.
struct Deadband {
  double amount = 0;      // finite, >= 0
  bool relative = false;  // amount is a percentage of the magnitude of the last reported value

  // "0.5", "1%", blanks allowed around the number and before the %; nullopt for anything else
  // (empty, negative, not finite, trailing text).
  static std::optional<Deadband> Parse(std::string_view text);
  // A configuration member: a number, or a text in Parse's forms; nullopt for anything else.
  static std::optional<Deadband> FromJson(const json::Any& value);

  // True when `now` lies beyond the band around `last`: more than `amount` away, or more than
  // `amount` % of |last| (so a relative band around 0 reports any change).
  bool Exceeded(double last, double now) const;

  // "0.5" or "1%", for log texts.
  std::string Text() const;

  bool operator==(const Deadband&) const = default;
};

enum class ReportMode { kEvery, kChange };

struct ReportSettings {
  ReportMode mode = ReportMode::kEvery;
  Deadband deadband;                       // default of numeric tags
  std::chrono::seconds heartbeat{300};     // 0: never
};

// The settings as read, and one log text per value that was not understood (the default is used
// for that value).
struct ReportSettingsRead {
  ReportSettings settings;
  std::vector<std::string> problems;
};

ReportSettingsRead ReadReportSettings(const Settings& settings);

}  // namespace driver
