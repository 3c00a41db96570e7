// The last ten minutes kept for the status page's plots: a tag's ring, a line's request history,
// the board's trends across reloads, and /trends.json as rendered from them.

#include "diagnostics/metrics.h"
#include "diagnostics/render.h"
#include "diagnostics/request_history.h"
#include "diagnostics/status_board.h"
#include "diagnostics/trend_ring.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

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
