// The last ten minutes kept for the status page's plots: a tag's ring, a line's request history,
// the board's trends across reloads, and /trends.json as rendered from them.

#include "diagnostics/metrics.h"
#include "diagnostics/render.h"
#include "diagnostics/request_history.h"
#include "diagnostics/status_board.h"
#include "diagnostics/trend_ring.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using diagnostics::RequestHistory;
using diagnostics::StatusBoard;
using diagnostics::TrendRing;

constexpr std::int64_t kStep = TrendRing::kBucketMs;
constexpr std::int64_t kT0 = 1'700'000'000'000;  // a bucket's start (a multiple of 10 s)

// "min/max/last" of each non-empty bucket of a window, by its index; "-" for an empty one, so a
// whole window reads as one line.
std::string Show(const TrendRing::Window& w) {
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!w[i]) continue;
    out += std::to_string(i) + ":" + std::to_string(static_cast<int>(w[i]->min)) + "/" +
           std::to_string(static_cast<int>(w[i]->max)) + "/" + std::to_string(static_cast<int>(w[i]->last)) + " ";
  }
  return out.empty() ? "-" : out;
}

TEST(TrendRing, BucketsKeepLeastGreatestAndLastOverTenMinutes) {
  TrendRing ring;
  ring.Add(kT0 + 1000, 5);
  ring.Add(kT0 + 4000, 9);
  ring.Add(kT0 + 9999, 7);
  ring.Add(kT0 + kStep, -3);
  // Read at the second bucket: it is the newest (index 59), the first one before it.
  EXPECT_EQ(Show(ring.Read(kT0 + kStep + 500)), "58:5/9/7 59:-3/-3/-3 ");
  // Ten minutes on, the first bucket is out of the window, the second its oldest step.
  EXPECT_EQ(Show(ring.Read(kT0 + 60 * kStep)), "0:-3/-3/-3 ");
  EXPECT_EQ(Show(ring.Read(kT0 + 61 * kStep)), "-");
  // A read before the samples shows none of them: nothing from the future.
  EXPECT_EQ(Show(ring.Read(kT0 - 1)), "-");
}

TEST(TrendRing, WrapsOntoTheSlotOfTheBucketTenMinutesBefore) {
  TrendRing ring;
  for (int b = 0; b < 75; ++b) ring.Add(kT0 + b * kStep, b);
  const TrendRing::Window w = ring.Read(kT0 + 74 * kStep);
  for (int i = 0; i < TrendRing::kBuckets; ++i) {
    ASSERT_TRUE(w[i]) << i;
    EXPECT_EQ(w[i]->last, 15 + i) << i;  // buckets 15..74; 0..14 were overwritten
  }
  // A gap: a bucket with no sample is empty, not the value of the bucket a full turn before.
  ring.Add(kT0 + 76 * kStep, 100);
  const TrendRing::Window after = ring.Read(kT0 + 76 * kStep);
  EXPECT_EQ(after[0]->last, 17);
  EXPECT_FALSE(after[58]) << Show(after);  // bucket 75
  EXPECT_EQ(after[59]->last, 100);
}

TEST(TrendRing, TimesBefore1970AndAClockSteppedBack) {
  TrendRing ring;
  ring.Add(-1, 1);  // the bucket [-10 s, 0)
  ring.Add(0, 2);
  EXPECT_EQ(Show(ring.Read(0)), "58:1/1/1 59:2/2/2 ");
  // The wall clock steps back an hour: the new samples show at once, the later ones are out of
  // the window until their time comes again.
  TrendRing stepped;
  stepped.Add(kT0 + 3600'000, 50);
  stepped.Add(kT0, 10);
  EXPECT_EQ(Show(stepped.Read(kT0)), "59:10/10/10 ");
  // Same slot, a bucket a full turn apart: the newer one replaces it, values not mixed.
  stepped.Add(kT0 + 60 * kStep, 70);
  EXPECT_EQ(Show(stepped.Read(kT0 + 60 * kStep)), "59:70/70/70 ");
}

TEST(TrendRing, ClockSteppedBackAndForward) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> samples;  // (bucket from kT0, value), in the order given
    int readAt;
    const char* want;
  };
  const Case cases[] = {
      {"back within the window: merged into the bucket of the first pass", {{0, 1}, {1, 2}, {2, 3}, {1, 9}}, 2,
       "57:1/1/1 58:2/9/9 59:3/3/3 "},
      {"back 59 buckets: still in the window", {{60, 1}, {1, 2}}, 60, "0:2/2/2 59:1/1/1 "},
      {"back a whole window: starts over", {{60, 1}, {0, 2}}, 0, "59:2/2/2 "},
      {"forward: the buckets skipped are empty", {{0, 1}, {5, 2}}, 5, "54:1/1/1 59:2/2/2 "},
      {"forward 59 buckets: the first is the oldest kept", {{0, 1}, {59, 2}}, 59, "0:1/1/1 59:2/2/2 "},
      {"forward a whole window: starts over", {{0, 1}, {60, 2}}, 60, "59:2/2/2 "},
  };
  for (const Case& c : cases) {
    TrendRing ring;
    for (const auto& [b, v] : c.samples) ring.Add(kT0 + b * kStep + 1, v);
    EXPECT_EQ(Show(ring.Read(kT0 + c.readAt * kStep)), c.want) << c.name;
  }
}

// Samples as (bucket from kT0, value).
using Samples = std::vector<std::pair<int, double>>;

// The least, greatest and last value the ring was given per bucket of the window ending at
// `nowBucket`, against what it reads back: the least at most `tolerance` low, the greatest at most
// that high, the last within it, each after the float the page gets (and its rounding); the newest
// bucket exact.
void ExpectWithin(const TrendRing& ring, const Samples& samples, int nowBucket, double tolerance,
                  const std::string& name) {
  struct Given {
    double min, max, last;
  };
  std::map<int, Given> given;
  for (const auto& [b, v] : samples) {
    auto [it, fresh] = given.try_emplace(b, Given{v, v, v});
    if (!fresh) it->second = Given{std::min(it->second.min, v), std::max(it->second.max, v), v};
  }
  const int newest = given.rbegin()->first;
  const TrendRing::Window w = ring.Read(kT0 + nowBucket * kStep);
  for (int i = 0; i < TrendRing::kBuckets; ++i) {
    const int b = nowBucket - (TrendRing::kBuckets - 1) + i;
    const auto it = given.find(b);
    ASSERT_EQ(w[i].has_value(), it != given.end()) << name << ", bucket " << b;
    if (!w[i]) continue;
    const Given& g = it->second;
    const TrendRing::Bucket& got = *w[i];
    const auto slack = [&](double v) { return b == newest ? 0.0 : tolerance + std::abs(v) * 1.2e-7; };
    const auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    EXPECT_LE(got.min, f(g.min)) << name << ", bucket " << b;
    EXPECT_GE(got.min, f(g.min) - slack(g.min)) << name << ", bucket " << b;
    EXPECT_GE(got.max, f(g.max)) << name << ", bucket " << b;
    EXPECT_LE(got.max, f(g.max) + slack(g.max)) << name << ", bucket " << b;
    EXPECT_NEAR(got.last, f(g.last), slack(g.last)) << name << ", bucket " << b;
  }
}

TEST(TrendRing, ValuesComeBackWithinAStepOfTheSpread) {
  struct Case {
    const char* name;
    Samples samples;  // a few a bucket, like polls every few seconds
    int readAt;
  };
  std::vector<Case> cases;
  const auto every = [](int seconds, int buckets, auto value) {
    Samples out;
    for (int s = 0; s < buckets * 10; s += seconds) out.emplace_back(s / 10, value(s));
    return out;
  };
  cases.push_back({"a constant comes back exact", every(2, 70, [](int) { return 21.7; }), 69});
  cases.push_back({"noise over a range", every(3, 80, [](int s) { return -50 + (s * 7919 % 2003) / 10.01; }), 79});
  {
    // A value far outside the scale so far: the earlier buckets are re-expressed in the wider one.
    Samples s = every(1, 30, [](int s) { return (s % 17) / 16.0 + 0.001 * s; });
    s.emplace_back(30, 1000.25);
    s.emplace_back(31, 0.4);
    cases.push_back({"a value leaves the range", s, 31});
  }
  // A counter growing a little every second for half an hour, re-scaled as it drifts.
  cases.push_back({"a growing counter", every(1, 180, [](int s) { return 1e6 + 7.0 * s; }), 179});
  cases.push_back({"an int64 counter as a double", every(1, 90, [](int s) { return 9.2e18 + 4096.0 * s; }), 89});
  cases.push_back({"near a float's limits", every(2, 60, [](int s) { return s % 4 ? 3e38 * (s % 3 - 1) : -1e38; }), 59});
  cases.push_back({"negative, both sides of zero", every(2, 60, [](int s) { return -3e-3 * (s - 150) * (s - 150); }), 59});
  {
    // A spike that has left the window: the scale it made coarse is made fine again.
    Samples s = every(1, 200, [](int s) { return 20 + (s % 11) / 10.0; });
    s.insert(s.begin() + 5, {0, 1e6});
    cases.push_back({"a spike gone by", s, 199});
  }
  for (const Case& c : cases) {
    TrendRing ring;
    for (const auto& [b, v] : c.samples) ring.Add(kT0 + b * kStep + 1, v);
    // The spread of what the window holds: a step is at most 1/16000 of it.
    double lo = INFINITY, hi = -INFINITY;
    Samples window;
    for (const auto& [b, v] : c.samples) {
      if (b <= c.readAt - TrendRing::kBuckets) continue;
      window.emplace_back(b, v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    ExpectWithin(ring, window, c.readAt, (hi - lo) / 16000, c.name);
  }
}

TEST(TrendRing, MagnitudesBeyondAFloatAndNonFiniteValues) {
  TrendRing ring;
  const double samples[] = {1e300, -1e300, DBL_MAX, -DBL_MAX, 5, NAN, INFINITY, -INFINITY};
  int b = 0;
  for (const double v : samples) ring.Add(kT0 + b++ * kStep, v);
  ring.Add(kT0 + b * kStep, 42.5);
  const TrendRing::Window w = ring.Read(kT0 + b * kStep);
  const auto at = [&](int bucket) { return w[static_cast<std::size_t>(TrendRing::kBuckets - 1 - b + bucket)]; };
  // The page gets floats: beyond their range a bucket's bound on that side is infinite. The
  // scale's step is some 1e304 here, so the other bounds, and 5, may read as anything that near.
  EXPECT_EQ(at(0)->max, INFINITY);
  EXPECT_EQ(at(1)->min, -INFINITY);
  EXPECT_EQ(at(2)->last, INFINITY);
  EXPECT_EQ(at(3)->last, -INFINITY);
  for (int i = 0; i < 5; ++i) EXPECT_LE(at(i)->min, at(i)->max) << i;
  for (const int i : {5, 6, 7}) EXPECT_FALSE(at(i)) << "non-finite: no bucket " << i;
  EXPECT_EQ(at(8)->last, 42.5f) << "the newest, exact";
}

TEST(RequestHistory, BusyShareSplitAcrossStepsAndLatencyWhereRequestsEnded) {
  using Clock = RequestHistory::Clock;
  const Clock::time_point base{std::chrono::hours(1000)};  // a step's start
  RequestHistory h;
  EXPECT_FALSE(h.Read(base)[59]) << "nothing before the first request";
  h.Add(2s, base + 1s);   // 1 s in the step before base, 1 s in base's
  h.Add(10ms, base + 5s);
  h.Add(30ms, base + 6s);
  const RequestHistory::Window w = h.Read(base + 10s + 2500ms);  // base's step is 58, the current 59
  ASSERT_TRUE(w[57] && w[58] && w[59]);
  EXPECT_FALSE(w[56]) << "before the first request";
  EXPECT_DOUBLE_EQ(w[57]->busyShare, 0.1);
  EXPECT_FALSE(w[57]->meanLatencyMs);
  EXPECT_NEAR(w[58]->busyShare, 1.04 / 10, 1e-9);
  EXPECT_NEAR(*w[58]->meanLatencyMs, (2000 + 10 + 30) / 3.0, 1e-6);
  EXPECT_DOUBLE_EQ(*w[58]->maxLatencyMs, 2000);
  // A step with no request: idle, no latency.
  EXPECT_DOUBLE_EQ(w[59]->busyShare, 0);
  EXPECT_FALSE(w[59]->meanLatencyMs);
  // The current step counts only its elapsed part: 0.5 s busy of 2.5 s.
  h.Add(500ms, base + 10s + 2500ms);
  EXPECT_DOUBLE_EQ(h.Read(base + 10s + 2500ms)[59]->busyShare, 0.2);
  // Counters keep a history only for lines.
  diagnostics::Metrics metrics;
  EXPECT_TRUE(metrics.Line("/dev/ttyS1").History());
  EXPECT_FALSE(metrics.Device("d").History());
}

// Samples of `n` buckets of device `id`, one point per bucket, for the tags given.
void Publish(StatusBoard& board, const std::string& id, std::int64_t from, int n,
             const std::vector<std::pair<std::string_view, double>>& numbers) {
  for (int b = 0; b < n; ++b) board.PointPublished(id, from + b * kStep, "{}", numbers);
}

// The non-empty buckets of each plotted tag of each device, as "device.tag:N".
std::vector<std::string> Plotted(const StatusBoard& board, std::int64_t nowMs) {
  std::vector<std::string> out;
  for (const auto& d : board.TakeTrends(nowMs)) {
    for (const auto& [tag, window] : d.tags) {
      int n = 0;
      for (const auto& b : window) n += b ? 1 : 0;
      out.push_back(d.id + "." + tag + ":" + std::to_string(n));
    }
  }
  return out;
}

TEST(StatusBoardTrends, OnlyTheNamedTagsOfTheCurrentStartArePlottedAndAReloadKeepsWhatStays) {
  StatusBoard board;
  board.SetDevices({{"a", "/dev/ttyS1", 1, {"temp", "level", "name"}}, {"b", "/dev/ttyS2", 2, {"flow"}}});
  // "name" is a text: it never comes as a number and stays empty; "extra" was not named.
  Publish(board, "a", kT0, 3, {{"extra", 1}, {"level", 50}, {"temp", 12.5}});
  Publish(board, "b", kT0, 2, {{"flow", -4}});
  board.PointPublished("ghost", kT0, "{}", std::vector<std::pair<std::string_view, double>>{{"x", 1}});
  const std::int64_t now = kT0 + 2 * kStep;
  EXPECT_EQ(Plotted(board, now), (std::vector<std::string>{"a.level:3", "a.name:0", "a.temp:3", "b.flow:2"}));

  // Reloaded: "a" keeps "level" (with its samples), loses "temp" and "name", gains "volume";
  // "b" is gone, "c" is new.
  board.SetDevices({{"a", "/dev/ttyS1", 1, {"volume", "level", "level"}}, {"c", "/dev/ttyS2", 3, {"p"}}});
  EXPECT_EQ(Plotted(board, now), (std::vector<std::string>{"a.level:3", "a.volume:0", "c.p:0"}));
  Publish(board, "b", now, 1, {{"flow", 1}});  // a device no longer polled keeps no ring
  board.SetDevices({{"b", "/dev/ttyS2", 2, {"flow"}}});
  EXPECT_EQ(Plotted(board, now), (std::vector<std::string>{"b.flow:0"})) << "its old samples were let go";
}

TEST(StatusBoardTrends, RenderedWithNullsForEmptyStepsLinesAndDevicesInOrder) {
  StatusBoard board;
  diagnostics::Metrics metrics;
  board.SetDevices({{"z", "/dev/ttyS1", 1, {"t"}}, {"a", "/dev/ttyS2", 2, {}}});
  metrics.SetCurrent({"/dev/ttyS1", "/dev/ttyS2"}, {"z", "a"});
  board.PointPublished("z", kT0 + 100, "{}", std::vector<std::pair<std::string_view, double>>{{"t", 0.1}});
  board.PointPublished("z", kT0 + 200, "{}", std::vector<std::pair<std::string_view, double>>{{"t", 2.5}});
  const auto now = diagnostics::Counters::Clock::now();
  metrics.Line("/dev/ttyS1").ObserveRequest(20ms, now);
  metrics.Line("/dev/ttyS2");  // its worker is there, no request made yet
  const std::string text = diagnostics::RenderTrends(board.TakeTrends(kT0 + kStep), metrics, now, kT0 + kStep);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("time"), kT0 + kStep);
  EXPECT_EQ(o.at("stepSeconds"), 10);
  const auto& lines = o.at("lines").as_array();
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0].at("path"), "/dev/ttyS1");
  const auto& latency = lines[0].at("latencyMs").as_array();
  ASSERT_EQ(latency.size(), 60u);
  EXPECT_NEAR(latency[59].to_number<double>(), 20, 1e-3);
  EXPECT_TRUE(latency[58].is_null());
  EXPECT_TRUE(lines[1].at("busyShare").as_array()[59].is_null()) << "a line without requests: unknown";
  // Devices by line, then id; the values as floats in their shortest form.
  const auto& devices = o.at("devices").as_array();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].at("id"), "z");
  EXPECT_EQ(devices[1].at("id"), "a");
  EXPECT_EQ(boost::json::serialize(devices[1].at("tags")), "{}");
  const auto& t = devices[0].at("tags").at("t").as_object();
  for (const char* series : {"min", "max", "last"}) {
    const auto& a = t.at(series).as_array();
    ASSERT_EQ(a.size(), 60u);
    EXPECT_TRUE(a[59].is_null()) << series;
  }
  EXPECT_NE(text.find(R"(null,0.1,null],"max")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(null,2.5,null],"last":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(null,2.5,null]}}})"), std::string::npos) << text;
}

}  // namespace
