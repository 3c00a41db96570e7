#include "driver/report_filter.h"
#include "driver/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using driver::Deadband;
using driver::ReportFilter;
using driver::ReportMode;
using driver::ReportSettings;
using namespace std::chrono_literals;

// A value as shaping gives it: a shaped double, an "integer" tag's integer, or an unshaped value.
using Val = std::variant<double, std::int64_t, json::Any>;

struct Poll {
  std::chrono::milliseconds at;                           // on the filter's (fake) clock
  std::vector<std::pair<std::string, Val>> values;        // ascending ids, as ShapeFields gives them
  std::string want;                                       // "full", "held", or the reported ids
};

struct FilterCase {
  const char* name;
  Deadband deadband;
  std::chrono::seconds heartbeat;
  driver::TagDeadbands tagBands;
  std::vector<Poll> polls;
};

ReportSettings settings(Deadband band, std::chrono::seconds heartbeat) {
  ReportSettings s;
  s.mode = ReportMode::kChange;
  s.deadband = band;
  s.heartbeat = heartbeat;
  return s;
}

const ReportFilter::Clock::time_point kT0 = ReportFilter::Clock::time_point{} + 1000h;

// Runs one poll through `filter`; returns "full", "held", or the ids reported, blank-separated.
std::string decide(ReportFilter& filter, const Poll& poll) {
  std::vector<json::Any> unshaped;
  unshaped.reserve(poll.values.size());
  std::vector<driver::ShapedField> fields;
  for (const auto& [id, v] : poll.values) {
    driver::ShapedField f;
    f.id = id;
    if (const auto* d = std::get_if<double>(&v)) {
      f.value = *d;
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      f.value = *n;
    } else {
      f.value = &unshaped.emplace_back(std::get<json::Any>(v));
    }
    fields.push_back(f);
  }
  const ReportFilter::Outcome outcome = filter.Decide(fields, kT0 + poll.at);
  std::ostringstream ids;
  std::size_t reported = 0;
  for (const auto& f : fields) {
    if (!f.report) continue;
    ids << (reported++ ? " " : "") << f.id;
  }
  switch (outcome) {
    case ReportFilter::Outcome::kFull:
      EXPECT_EQ(reported, fields.size());
      return "full";
    case ReportFilter::Outcome::kHeldBack:
      EXPECT_EQ(reported, 0u);
      EXPECT_TRUE(filter.HeldBack());
      return "held";
    case ReportFilter::Outcome::kChanges:
      EXPECT_FALSE(filter.HeldBack());
      return ids.str();
  }
  return "?";
}

class ReportFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(ReportFilterTest, ReportsWhatMoved) {
  const FilterCase& c = GetParam();
  ReportFilter filter(settings(c.deadband, c.heartbeat),
                      c.tagBands.empty() ? nullptr : std::make_shared<const driver::TagDeadbands>(c.tagBands));
  for (std::size_t i = 0; i < c.polls.size(); ++i) {
    EXPECT_EQ(decide(filter, c.polls[i]), c.polls[i].want) << "poll " << i;
  }
}

const Deadband kAbs05{0.5, false};
const Deadband kRel1{1, true};
constexpr std::chrono::seconds kNever{0};
json::Any text(const char* s) { return json::Any(std::string(s)); }
// Tag t beside a tag k that stays put: a point of t alone is no full point.
std::vector<std::pair<std::string, Val>> T(double t) { return {{"k", 1.0}, {"t", t}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportFilterTest,
    testing::Values(
        // The reference is the last reported value: 20.5 sits on the band's edge, 20.75 is beyond.
        FilterCase{"Absolute", kAbs05, kNever, {},
                   {{0ms, T(20.0), "full"},
                    {1s, T(20.5), "held"},
                    {2s, T(20.75), "t"},
                    {3s, T(21.0), "held"},
                    {4s, T(20.0), "t"}}},
        // A slow drift is reported once it adds up, not lost step by step.
        FilterCase{"DriftAddsUp", Deadband{1, false}, kNever, {},
                   {{0ms, T(10.0), "full"},
                    {1s, T(10.4), "held"},
                    {2s, T(10.8), "held"},
                    {3s, T(11.2), "t"}}},
        // 1 % of the last reported value: 2 around 200, then 2.025 around 202.5.
        FilterCase{"Relative", kRel1, kNever, {},
                   {{0ms, T(200.0), "full"},
                    {1s, T(201.5), "held"},
                    {2s, T(202.5), "t"},
                    {3s, T(200.5), "held"},
                    {4s, T(200.25), "t"}}},
        FilterCase{"RelativeNegative", kRel1, kNever, {},
                   {{0ms, T(-200.0), "full"},
                    {1s, T(-198.5), "held"},
                    {2s, T(-201.5), "held"},
                    {3s, T(-197.5), "t"}}},
        FilterCase{"CrossingZero", kAbs05, kNever, {},
                   {{0ms, T(0.25), "full"},
                    {1s, T(-0.125), "held"},
                    {2s, T(-0.5), "t"},
                    {3s, T(0.25), "t"}}},
        // Around 0 a relative band is no band: any change is reported.
        FilterCase{"RelativeAroundZero", kRel1, kNever, {},
                   {{0ms, T(0.0), "full"},
                    {1s, T(0.0), "held"},
                    {2s, T(0.0001), "t"},
                    {3s, T(-0.0001), "t"}}},
        FilterCase{"ZeroReportsAnyChange", Deadband{}, kNever, {},
                   {{0ms, T(5.0), "full"},
                    {1s, T(5.0), "held"},
                    {2s, T(5.000001), "t"},
                    {3s, {{"n", std::int64_t{9007199254740993}}, {"t", 5.000001}}, "n"},
                    {4s, {{"n", std::int64_t{9007199254740992}}, {"t", 5.000001}}, "n"}}},
        // Texts, flags and lists: any change, whatever the deadband.
        FilterCase{"NonNumeric", Deadband{100, false}, kNever, {},
                   {{0ms, {{"flag", json::Any(true)}, {"mode", text("run")}}, "full"},
                    {1s, {{"flag", json::Any(true)}, {"mode", text("run")}}, "held"},
                    {2s, {{"flag", json::Any(true)}, {"mode", text("stop")}}, "mode"},
                    {3s, {{"flag", json::Any(false)}, {"mode", text("stop")}}, "flag"},
                    {4s, {{"flag", json::Any(false)}, {"mode", 1.0}}, "mode"}}},
        // A tag whose group failed is not reported; back with the same value, it is news.
        FilterCase{"MissingTagReturns", kAbs05, kNever, {},
                   {{0ms, {{"a", 1.0}, {"b", 2.0}, {"c", 3.0}}, "full"},
                    {1s, {{"a", 1.0}, {"c", 3.0}}, "held"},
                    {2s, {{"a", 1.0}, {"b", 2.0}, {"c", 3.0}}, "b"},
                    {3s, {{"a", 1.75}, {"b", 2.0}, {"c", 3.0}}, "a"}}},
        FilterCase{"OwnDeadbandOverridesDefault", Deadband{}, kNever, {{"slow", Deadband{5, false}}},
                   {{0ms, {{"fast", 1.0}, {"slow", 100.0}}, "full"},
                    {1s, {{"fast", 1.125}, {"slow", 103.0}}, "fast"},
                    {2s, {{"fast", 1.125}, {"slow", 106.0}}, "slow"}}},
        // Due from 0.5 s early (polls on whole seconds finish a little earlier or later each time);
        // a point of changes does not reset it, a point where everything changed does.
        FilterCase{"HeartbeatOnTime", kAbs05, 10s, {},
                   {{0ms, {{"a", 1.0}, {"b", 1.0}}, "full"},
                    {1s, {{"a", 1.0}, {"b", 1.0}}, "held"},
                    {9400ms, {{"a", 1.0}, {"b", 1.0}}, "held"},
                    {9500ms, {{"a", 1.0}, {"b", 1.0}}, "full"},
                    {12s, {{"a", 5.0}, {"b", 1.0}}, "a"},
                    {18900ms, {{"a", 5.0}, {"b", 1.0}}, "held"},
                    {19s, {{"a", 5.0}, {"b", 1.0}}, "full"},
                    {25s, {{"a", 9.0}, {"b", 9.0}}, "full"},
                    {30s, {{"a", 9.0}, {"b", 9.0}}, "held"},
                    {34500ms, {{"a", 9.0}, {"b", 9.0}}, "full"}}},
        FilterCase{"HeartbeatNever", kAbs05, kNever, {},
                   {{0ms, {{"a", 1.0}}, "full"}, {std::chrono::hours(24 * 365), {{"a", 1.0}}, "held"}}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(ReportFilterReset, ForgetAnEmptyPollAndLostPointsMakeTheNextPointFull) {
  ReportFilter filter(settings(kAbs05, kNever), nullptr);
  const Poll same{0ms, {{"a", 1.0}, {"b", text("x")}}, ""};
  EXPECT_EQ(decide(filter, same), "full");
  EXPECT_EQ(decide(filter, same), "held");
  filter.Forget();  // the device went offline
  EXPECT_FALSE(filter.HeldBack());
  EXPECT_EQ(decide(filter, same), "full");
  EXPECT_EQ(filter.Decide({}, kT0 + 1s), ReportFilter::Outcome::kHeldBack);  // every group failed
  EXPECT_FALSE(filter.HeldBack());  // not a point the deadband held back
  EXPECT_EQ(decide(filter, same), "full");
  // The uplink's count of dropped points: unchanged, nothing to forget; moved, a point this filter
  // let through may be among them.
  filter.NoteLostPoints(0);
  EXPECT_EQ(decide(filter, same), "held");
  filter.NoteLostPoints(2);
  EXPECT_EQ(decide(filter, same), "full");
  filter.NoteLostPoints(2);
  EXPECT_EQ(decide(filter, same), "held");
}

struct BandCase {
  const char* text;
  std::optional<Deadband> want;
};

TEST(Deadband, ParsesAbsoluteAndRelativeForms) {
  const BandCase cases[] = {
      {"0.5", Deadband{0.5, false}}, {"1%", Deadband{1, true}},   {" 2.5 % ", Deadband{2.5, true}},
      {"0", Deadband{0, false}},     {"-0", Deadband{0, false}},  {"-1", std::nullopt},
      {"1%%", std::nullopt},         {"%", std::nullopt},         {"", std::nullopt},
      {"abc", std::nullopt},         {"1 2", std::nullopt},       {"nan", std::nullopt},
      {"inf", std::nullopt},         {"1e400", std::nullopt},
  };
  for (const BandCase& c : cases) EXPECT_EQ(Deadband::Parse(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(Deadband::FromJson(json::Any(0.5)), (Deadband{0.5, false}));
  EXPECT_EQ(Deadband::FromJson(json::Any(std::int64_t{2})), (Deadband{2, false}));
  EXPECT_EQ(Deadband::FromJson(text("1%")), (Deadband{1, true}));
  EXPECT_EQ(Deadband::FromJson(json::Any(-3.0)), std::nullopt);
  EXPECT_EQ(Deadband::FromJson(json::Any(true)), std::nullopt);
  EXPECT_EQ(Deadband::FromJson(json::Any(boost::json::value(boost::json::object{}))), std::nullopt);
}

TEST(ReportSettings, ReadFromTheSettingsWithDefaultsForWhatIsNotUnderstood) {
  const auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    const char* yaml;
    ReportMode mode;
    Deadband band;
    std::chrono::seconds heartbeat;
    std::size_t problems;
  };
  const Case cases[] = {
      {"project: p\n", ReportMode::kEvery, Deadband{}, 300s, 0},
      {"driver:\n  report: change\n  deadband: 1%\n  heartbeat: 60\n", ReportMode::kChange, kRel1, 60s, 0},
      {"driver:\n  report: Change\n  deadband: 0.5\n  heartbeat: 0\n", ReportMode::kChange, kAbs05, 0s, 0},
      {"driver:\n  report: changes\n  deadband: -1\n  heartbeat: soon\n", ReportMode::kEvery, Deadband{}, 300s, 3},
  };
  for (const Case& c : cases) {
    auto settings = driver::Settings::FromFileText(c.yaml, "config.yaml", none);
    ASSERT_TRUE(settings.ok()) << settings.error();
    const driver::ReportSettingsRead read = driver::ReadReportSettings(*settings);
    EXPECT_EQ(read.settings.mode, c.mode) << c.yaml;
    EXPECT_EQ(read.settings.deadband, c.band) << c.yaml;
    EXPECT_EQ(read.settings.heartbeat, c.heartbeat) << c.yaml;
    EXPECT_EQ(read.problems.size(), c.problems) << c.yaml;
  }
}

}  // namespace
