// Counters registry, page rendering and the listener on loopback.

#include "api/http_exchange.h"
#include "diagnostics/listener.h"
#include "diagnostics/metrics.h"
#include "diagnostics/render.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Metrics, SameKeySameCountersAndExactUnderConcurrency) {
  diagnostics::Metrics tables;
  EXPECT_EQ(&tables.Line("/dev/ttyS1"), &tables.Line("/dev/ttyS1"));
  EXPECT_NE(&tables.Line("/dev/ttyS1"), &tables.Device("/dev/ttyS1"));  // separate tables

  diagnostics::Metrics m;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 5000; ++i) {
        m.Device("dev" + std::to_string(i % 3)).AddPoll();  // lookups race with inserts
        if (t == 0) m.Line("/dev/ttyS1").AddFailedRequest();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t polls = 0;
  for (const auto& [id, c] : m.Devices()) polls += c->Polls();
  EXPECT_EQ(polls, 20000u);
  EXPECT_EQ(m.Devices().size(), 3u);
  EXPECT_EQ(m.Line("/dev/ttyS1").FailedRequests(), 5000u);
}

TEST(Metrics, ListsWhatTheConfigurationInForceHasAndKeepsTheCounts) {
  diagnostics::Metrics m;
  m.Device("a").AddPoll();
  m.Device("b").AddPoll();
  m.Line("/dev/ttyS1");
  m.Line("/dev/ttyS2");
  auto keys = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& [key, c] : list) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(m.Devices()), (std::vector<std::string>{"a", "b"}));  // before any configuration: all
  m.SetCurrent({"/dev/ttyS2"}, {"b"});  // a reload took "a" and ttyS1 away
  EXPECT_EQ(keys(m.Devices()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(keys(m.Lines()), (std::vector<std::string>{"/dev/ttyS2"}));
  m.Device("a").AddPoll();  // a reference kept by a job still ending counts on
  m.SetCurrent({"/dev/ttyS1", "/dev/ttyS2"}, {"a", "b"});
  ASSERT_EQ(m.Devices().size(), 2u);
  EXPECT_EQ(m.Devices()[0].second->Polls(), 2u);  // back with its counts
}

TEST(Render, PrometheusTextEscapesLabelsAndShowsEveryCounter) {
  diagnostics::Metrics m;
  auto& line = m.Line("/dev/ttyUSB0");
  line.AddPoll();
  line.AddPoll();
  line.SetLastLatency(2500us);
  m.Device("a\"b\\c\nd").AddPublishError();
  m.Spool().AddSpooled(12);
  m.Spool().AddReplayed(9);
  m.Spool().AddDropped(2);
  m.Spool().SetHeld(1, 700);
  diagnostics::ProcessStats p{1.5, 4096, 3, 7};

  const std::string text = diagnostics::RenderPrometheus(p, m);
  const char* expected[] = {
      "# TYPE mrd_uptime_seconds gauge\nmrd_uptime_seconds 1.5\n",
      "mrd_resident_memory_bytes 4096\n",
      "mrd_threads 3\n",
      "mrd_open_fds 7\n",
      "# TYPE mrd_line_polls_total counter\nmrd_line_polls_total{line=\"/dev/ttyUSB0\"} 2\n",
      "mrd_line_last_request_latency_seconds{line=\"/dev/ttyUSB0\"} 0.0025\n",
      "mrd_device_publish_errors_total{device=\"a\\\"b\\\\c\\nd\"} 1\n",
      "mrd_device_last_request_latency_seconds{device=\"a\\\"b\\\\c\\nd\"} -1\n",
      "# TYPE mrd_spool_spooled_points_total counter\nmrd_spool_spooled_points_total 12\n",
      "mrd_spool_replayed_points_total 9\n",
      "mrd_spool_dropped_points_total 2\n",
      "# TYPE mrd_spool_points gauge\nmrd_spool_points 1\n",
      "mrd_spool_bytes 700\n",
  };
  for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(Render, HealthFailuresByCauseAndTheLatencyHistogram) {
  diagnostics::Metrics m;
  auto& line = m.Line("/dev/ttyS2");
  const auto now = diagnostics::Counters::Clock::now();
  line.ObserveRequest(3ms, now);
  line.ObserveRequest(30ms, now);
  line.ObserveRequest(2s, now);
  auto& dead = m.Device("dead");
  dead.SetHealth(diagnostics::Health::kOffline);
  dead.AddFailure(utils::Err(utils::ErrorKind::kTimeout, "serial: read timeout"));
  dead.AddFailure(utils::Err(utils::ErrorKind::kException, "modbus: exception '2'", 2));
  dead.AddFailure(utils::Err(utils::ErrorKind::kException, "modbus: exception '2'", 2));
  dead.AddSkippedRun();
  m.Device("fresh");  // never polled: no online gauge

  const std::string text = diagnostics::RenderPrometheus({}, m);
  const char* expected[] = {
      "mrd_line_request_duration_seconds_bucket{line=\"/dev/ttyS2\",le=\"0.005\"} 1\n",
      "mrd_line_request_duration_seconds_bucket{line=\"/dev/ttyS2\",le=\"0.05\"} 2\n",
      "mrd_line_request_duration_seconds_bucket{line=\"/dev/ttyS2\",le=\"1\"} 2\n",
      "mrd_line_request_duration_seconds_bucket{line=\"/dev/ttyS2\",le=\"+Inf\"} 3\n",
      "mrd_line_request_duration_seconds_count{line=\"/dev/ttyS2\"} 3\n",
      "mrd_device_online{device=\"dead\"} 0\n",
      "mrd_device_request_failures_total{device=\"dead\",cause=\"timeout\"} 1\n",
      "mrd_device_request_failures_total{device=\"dead\",cause=\"frame\"} 0\n",
      "mrd_device_request_failures_total{device=\"dead\",cause=\"exception\",code=\"2\"} 2\n",
      "mrd_device_failed_requests_total{device=\"dead\"} 3\n",
      "mrd_device_skipped_runs_total{device=\"dead\"} 1\n",
  };
  for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << text;
  EXPECT_EQ(text.find("mrd_device_online{device=\"fresh\"}"), std::string::npos);
  // 2.033 s of requests in the window; at most the whole window (it may be young).
  EXPECT_GT(line.BusyFraction(now), 2.0 / 60);
  EXPECT_LE(line.BusyFraction(now), 1.0);
  EXPECT_EQ(line.BusyFraction(now + 10min), 0.0) << "old requests leave the window";
}

// The share of a line's last minute spent probing is exact: the limit it shows is a hard one.
TEST(Render, ProbeShareIsTheLastMinuteExactly) {
  diagnostics::Metrics m;
  diagnostics::Counters& line = m.Line("/dev/ttyS3");
  const auto t = diagnostics::Counters::Clock::now();
  const auto share = [&](std::chrono::seconds at) { return line.ProbeFraction(t + at); };
  line.ObserveProbe(6s, t + 10s);  // [4 s, 10 s]
  line.ObserveProbe(0s, t + 20s);  // failed on the port: no line time
  EXPECT_NEAR(share(10s), 0.1, 1e-9);
  EXPECT_NEAR(share(63s), 0.1, 1e-9);
  EXPECT_NEAR(share(65s), 5.0 / 60, 1e-9) << "the part of a probe still inside the minute";
  line.ObserveProbe(3s, t + 70s);  // [67 s, 70 s]
  EXPECT_NEAR(share(70s), 3.0 / 60, 1e-9);
  EXPECT_EQ(share(131s), 0.0);
  EXPECT_DOUBLE_EQ(line.ProbeSeconds(), 9);
  const std::string text = diagnostics::RenderPrometheus({}, m);
  EXPECT_NE(text.find("mrd_line_probe_seconds_total{line=\"/dev/ttyS3\"} 9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mrd_line_probe_ratio{line=\"/dev/ttyS3\"} "), std::string::npos) << text;
}

TEST(Render, VarsAreJsonWithTheSameFigures) {
  diagnostics::Metrics m;
  m.Line("/dev/ttyS0").AddFailedRequest();
  m.Device("meter").SetLastLatency(1ms);
  auto v = json::parse(diagnostics::RenderVars({2.0, 10, 4, 9}, m));
  ASSERT_TRUE(v) << v.error();
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("threads"), 4);
  EXPECT_EQ(o.at("openFds"), 9);
  EXPECT_EQ(o.at("lines").at("/dev/ttyS0").at("failedRequests"), 1);
  EXPECT_EQ(o.at("devices").at("meter").at("lastLatencyMicros"), 1000);
  EXPECT_EQ(o.at("devices").at("meter").at("polls"), 0);
  EXPECT_EQ(o.at("spool").at("dropped"), 0);
  EXPECT_EQ(o.at("devices").at("meter").at("health"), "unknown");
  EXPECT_EQ(o.at("devices").at("meter").at("lastError"), "");
  m.Device("meter").SetLastError("设备数据读取失败,serial: read timeout");
  v = json::parse(diagnostics::RenderVars({2.0, 10, 4, 9}, m));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->as_object().at("devices").at("meter").at("lastError"), "设备数据读取失败,serial: read timeout");
  EXPECT_GT(v->as_object().at("devices").at("meter").at("lastErrorTime").as_int64(), 1700000000000);
}

// The last minute's rate counts whole seconds: what was sent a minute or more ago drops out, and
// a slot taken over by a new second forgets what the old one held.
TEST(UplinkTraffic, RateOverTheLastMinuteTotalsForEver) {
  using diagnostics::Traffic;
  diagnostics::UplinkTraffic t;
  const auto t0 = diagnostics::UplinkTraffic::Clock::time_point(std::chrono::hours(1));
  t.AddSent(Traffic::kPoints, 600, 1, t0);
  t.AddSent(Traffic::kRecords, 1200, 2, t0 + 30s);
  t.AddSent(Traffic::kPings, 2, 1, t0 + 30s + 500ms);
  struct Case {
    std::chrono::milliseconds at;
    double perSecond;
  };
  const Case cases[] = {{0ms, 10.0}, {59999ms, (600.0 + 1202.0) / 60}, {60s, 1202.0 / 60}, {90s, 0.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(t.BytesPerSecond(t0 + c.at), c.perSecond) << c.at.count();
  t.AddSent(Traffic::kPoints, 60, 1, t0 + 60s);  // the first second's slot again
  EXPECT_DOUBLE_EQ(t.BytesPerSecond(t0 + 60s), (1202.0 + 60) / 60);
  EXPECT_EQ(t.Bytes(Traffic::kPoints), 660u);
  EXPECT_EQ(t.Messages(Traffic::kRecords), 2u);
  EXPECT_EQ(t.BytesSent(), 1862u);
}

TEST(Render, UplinkTrafficByKindOnEveryPage) {
  using diagnostics::Traffic;
  diagnostics::Metrics m;
  m.Uplink().AddSent(Traffic::kPoints, 300, 3);
  m.Uplink().AddSent(Traffic::kRecords, 4000, 1);
  m.Uplink().AddSent(Traffic::kPings, 2);
  m.Uplink().AddReceived(6);
  const std::string text = diagnostics::RenderPrometheus({1.0, 1, 1, 1}, m);
  for (const char* e : {"# TYPE mrd_uplink_sent_bytes_total counter\nmrd_uplink_sent_bytes_total{kind=\"points\"} 300\n",
                        "mrd_uplink_sent_bytes_total{kind=\"records\"} 4000\n",
                        "mrd_uplink_sent_messages_total{kind=\"points\"} 3\n",
                        "mrd_uplink_sent_messages_total{kind=\"connects\"} 0\n",
                        "mrd_uplink_received_bytes_total 6\n",
                        "mrd_uplink_sent_bytes_per_second 71.7\n"}) {
    EXPECT_NE(text.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << text;
  }
  for (const std::string& page : {diagnostics::RenderVars({1.0, 1, 1, 1}, m),
                                  diagnostics::RenderStatus({}, {1.0, 1, 1, 1}, m, 0)}) {
    auto v = json::parse(page);
    ASSERT_TRUE(v) << v.error();
    const auto& o = v->as_object();
    const auto& uplink = o.contains("uplink") ? o.at("uplink") : o.at("driver").at("uplink");
    EXPECT_EQ(uplink.at("sent").at("records").at("bytes"), 4000);
    EXPECT_EQ(uplink.at("sent").at("pings").at("messages"), 1);
    EXPECT_EQ(uplink.at("sentBytes"), 4302);
    EXPECT_EQ(uplink.at("receivedBytes"), 6);
  }
}

utils::Result<api::HttpReply> get(std::uint16_t port, const std::string& path) {
  api::HttpRequest r{"GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, std::nullopt, 5000ms};
  return api::Exchange(r, r.url);
}

TEST(Listener, ServesPagesAndReportsATakenPort) {
  diagnostics::Metrics::Global().Device("listener-test").AddPoll();
  diagnostics::Listener listener(0);
  ASSERT_TRUE(listener.Start());

  auto metrics = get(listener.Port(), "/metrics");
  ASSERT_TRUE(metrics) << metrics.error();
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->contentType.find("text/plain"), std::string::npos);
  EXPECT_NE(metrics->body.find("mrd_device_polls_total{device=\"listener-test\"} 1"), std::string::npos);

  auto vars = get(listener.Port(), "/debug/vars");
  ASSERT_TRUE(vars) << vars.error();
  auto v = json::parse(vars->body);
  ASSERT_TRUE(v) << vars->body;
  EXPECT_GE(v->at("threads").as_int64(), 2);  // the test's and the listener's
  EXPECT_GE(v->at("openFds").as_int64(), 3);
  EXPECT_GT(v->at("rssBytes").as_int64(), 0);

  auto missing = get(listener.Port(), "/debug/pprof/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  diagnostics::Listener second(listener.Port());
  utils::Status s = second.Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "listen tcp :" + std::to_string(listener.Port()) + ": bind: Address already in use");
}

}  // namespace
