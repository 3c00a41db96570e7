// The status board, /status.json as rendered from it, and the page on the listener.

#include "api/http_exchange.h"
#include "diagnostics/listener.h"
#include "diagnostics/metrics.h"
#include "diagnostics/render.h"
#include "diagnostics/status_board.h"
#include "diagnostics/status_page.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;
using diagnostics::LinkState;
using diagnostics::StatusBoard;

// Renders the board's snapshot at the fixed time 1700000000123 with uptime 12.5, which shows up as
// "uptimeSeconds":1.25E1; if the text does not parse, the test fails and an empty object is
// returned, so later at() calls fail too.
boost::json::object Render(const StatusBoard& board, const diagnostics::Metrics& metrics) {
  diagnostics::ProcessStats process;
  process.uptimeSeconds = 12.5;
  const std::string text = diagnostics::RenderStatus(board.Take(), process, metrics, 1700000000123);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

TEST(StatusBoard, RendersEveryFieldSortedWithLastValuesAsPublished) {
  StatusBoard board;
  diagnostics::Metrics metrics;
  board.SetDriver({"drv1", "modbus", "v3.0.3"});
  std::atomic<bool> mqttUp{true};
  // A link reads its state and node through callbacks each time it is rendered, so flipping mqttUp
  // later changes the output; the returned handle keeps the link registered.
  auto mqtt = board.AddLink("mqtt", [&] { return mqttUp.load() ? LinkState::kUp : LinkState::kDown; },
                            [] { return std::string("[::1]:1884"); });
  // No node callback is given here, so only mqtt appears under "nodes" and in the node label of
  // /metrics.
  auto control = board.AddLink("control", [] { return LinkState::kDown; });
  // Given out of order: lines sort by path, devices by line then id.
  board.SetDevices({{"pump", "/dev/ttyS2", 7, {}}, {"meter-b", "/dev/ttyS1", 2, {}}, {"meter-a", "/dev/ttyS1", 1, {}},
                    {"remote", "rtu+tcp://127.0.0.1:4001", 9, {}}});
  // In RS-485 mode, as the port read its settings back.
  board.LineOpened("/dev/ttyS1", StatusBoard::Rs485State{true, false, 2, 5, false});
  // A TCP line opened without RS-485 settings; it renders as open, with transport taken from its
  // path.
  board.LineOpened("rtu+tcp://127.0.0.1:4001");
  board.LineOpened("/dev/unknown");  // not a line of this start: ignored
  // Two polls and one failed request make "requests":2 and "failures":1; the 2500 µs latency
  // becomes "lastLatencyMs":2.5E0.
  metrics.Line("/dev/ttyS1").AddPoll();
  metrics.Line("/dev/ttyS1").AddPoll();
  metrics.Line("/dev/ttyS1").AddFailedRequest();
  metrics.Line("/dev/ttyS1").SetLastLatency(2500us);
  // Two published points make "pointsPublished":2; the second one's values are then replaced by
  // the read at 193.
  board.PointPublished("meter-a", 1700000000000, R"({"id":"meter-a","fields":{"level":50,"name":"a\"b","temp":12.3},"time":1700000000000,"fieldTypes":null})");
  board.PointPublished("meter-a", 1700000001000, R"({"id":"meter-a","fields":{"level":51,"temp":-0.5},"time":1700000001000,"fieldTypes":null})");
  // A poll held back by report by exception: shown as read, not counted as published.
  // Its values are kept as read and written only for the snapshot: a number, an integer, a text.
  const json::Any name(std::string("a\"b"));
  // The read values cover three kinds: an int64, doubles, and a pointer to a text value.
  const StatusBoard::ReadValue read[] = {{"count", std::int64_t{-7}}, {"level", 51.5}, {"name", &name}, {"temp", -0.5}};
  // The read moves lastPointTime to 1700000002000 and replaces the shown values (level 51 becomes
  // 51.5), but does not add to pointsPublished.
  board.PointRead("meter-a", 1700000002000, read);
  metrics.Device("meter-a").AddSuppressedPoint();
  metrics.Device("pump").SetLastError("设备数据读取失败,serial: read timeout");
  // Health and the last error come from the device's counters.
  metrics.Device("meter-a").SetHealth(diagnostics::Health::kOnline);
  metrics.Device("pump").SetHealth(diagnostics::Health::kOffline);
  metrics.Device("remote").SetLastError("设备数据读取失败,modbus: exception '2' (illegal data address), function '3'");
  // A request and a probe, each of 100 ms, give the first line the nonzero busy and probe shares
  // checked below.
  metrics.Line("/dev/ttyS1").ObserveRequest(100ms);
  metrics.Line("/dev/ttyS1").ObserveProbe(100ms);
  // 2 point messages of 120 bytes in total show up under sent.points and in sentBytes; the other
  // traffic kinds stay at zero.
  metrics.Uplink().AddSent(diagnostics::Traffic::kPoints, 120, 2);

  boost::json::object s = Render(board, metrics);
  EXPECT_EQ(s.at("time"), 1700000000123);
  EXPECT_EQ(boost::json::serialize(s.at("driver")),
            R"({"id":"drv1","name":"modbus","version":"v3.0.3","uptimeSeconds":1.25E1,"pointsPublished":2,)"
            R"("links":{"control":"disconnected","mqtt":"connected"},"nodes":{"mqtt":"[::1]:1884"},)"
            R"("uplink":{"bytesPerSecond":2,"sentBytes":120,"receivedBytes":0,"sent":{"points":{"messages":2,"bytes":120},)"
            R"("records":{"messages":0,"bytes":0},"pings":{"messages":0,"bytes":0},"acks":{"messages":0,"bytes":0},)"
            R"("connects":{"messages":0,"bytes":0},"other":{"messages":0,"bytes":0}}},"spool":null})");
  // /metrics names the node too.
  EXPECT_EQ(diagnostics::RenderLinks(board.TakeLinks()),
            "# HELP mrd_link_up 1 while the platform link is connected, else 0; node: the broker node it uses.\n"
            "# TYPE mrd_link_up gauge\n"
            "mrd_link_up{link=\"control\"} 0\n"
            "mrd_link_up{link=\"mqtt\",node=\"[::1]:1884\"} 1\n");

  // Three lines, not four: /dev/unknown was not among the devices' lines; '/' sorts before 'r', so
  // the rtu+tcp line comes last.
  auto& lines = s.at("lines").as_array();
  ASSERT_EQ(lines.size(), 3u);
  // The shares depend on elapsed time, so they are checked only by range (the probe share no more
  // than the busy share) and erased before the exact comparison.
  const double busy = lines[0].at("busyShare").to_number<double>();
  EXPECT_TRUE(busy > 0 && busy <= 1) << busy;
  lines[0].as_object().erase("busyShare");
  const double probing = lines[0].at("probeShare").to_number<double>();
  EXPECT_TRUE(probing > 0 && probing <= busy) << probing;
  lines[0].as_object().erase("probeShare");
  EXPECT_EQ(boost::json::serialize(lines[0]),
            R"({"path":"/dev/ttyS1","transport":"serial","open":true,)"
            R"("rs485":{"rtsOnSend":"high","rtsAfterSend":"low","delayBeforeSendMs":2,"delayAfterSendMs":5,"rxDuringTx":false},)"
            R"("requests":2,"failures":1,"lastLatencyMs":2.5E0})");
  // /dev/ttyS2 was never opened and has no counters, so every measured field is null.
  EXPECT_EQ(boost::json::serialize(lines[1]),
            R"({"path":"/dev/ttyS2","transport":"serial","open":false,"rs485":null,"requests":0,"failures":0,"busyShare":null,"probeShare":null,"lastLatencyMs":null})");
  EXPECT_EQ(lines[2].at("transport"), "rtu+tcp");
  EXPECT_EQ(lines[2].at("open"), true);

  const auto& devices = s.at("devices").as_array();
  ASSERT_EQ(devices.size(), 4u);
  std::vector<std::string> order;
  for (const auto& d : devices) order.emplace_back(d.at("id").as_string());
  // Sorted by line, then id: meter-a and meter-b on /dev/ttyS1, then pump on /dev/ttyS2, then
  // remote on the rtu+tcp line.
  EXPECT_EQ(order, (std::vector<std::string>{"meter-a", "meter-b", "pump", "remote"}));
  EXPECT_EQ(boost::json::serialize(devices[0]),
            R"({"id":"meter-a","line":"/dev/ttyS1","slaveId":1,"state":"online","lastPointTime":1700000002000,)"
            R"("values":{"count":-7,"level":5.15E1,"name":"a\"b","temp":-5E-1},"suppressedPoints":1,"lastError":null,"lastErrorTime":null})");
  // lastErrorTime is taken from the clock when the error was set, so its actual value is spliced
  // into the expected text.
  EXPECT_EQ(boost::json::serialize(devices[2]),
            R"({"id":"pump","line":"/dev/ttyS2","slaveId":7,"state":"offline","lastPointTime":null,"values":{},)"
            R"("suppressedPoints":0,"lastError":"设备数据读取失败,serial: read timeout",)"
            R"("lastErrorTime":)" + std::to_string(devices[2].at("lastErrorTime").as_int64()) + "}");
  EXPECT_GT(devices[2].at("lastErrorTime").as_int64(), 1700000000000);

  // No health was ever set for meter-b, so its state is "unknown".
  EXPECT_EQ(devices[1].at("state"), "unknown");
  EXPECT_EQ(devices[3].at("lastError"), "设备数据读取失败,modbus: exception '2' (illegal data address), function '3'");
  EXPECT_GT(devices[3].at("lastErrorTime").as_int64(), 1700000000000);

  // A source follows its owner's state, and is gone with its registration.
  mqttUp = false;
  // Dropping the handle removes the control link from the next render.
  control = {};
  // The handle is kept in a variable; otherwise the link would be gone at once.
  auto amqp = board.AddLink("amqp", [] { return LinkState::kReconnecting; });
  EXPECT_EQ(boost::json::serialize(Render(board, metrics).at("driver").at("links")),
            R"({"amqp":"reconnecting","mqtt":"disconnected"})");
  {
    // The spool while it is there; null (off) once withdrawn.
    auto spool = board.SetSpool([] { return diagnostics::SpoolState{"waiting", 3, 420, 5, 2, 1, 4}; });
    EXPECT_EQ(boost::json::serialize(Render(board, metrics).at("driver").at("spool")),
              R"({"state":"waiting","queued":3,"bytes":420,"spooled":5,"replayed":2,"dropped":1,"refused":4})");
  }
  EXPECT_TRUE(Render(board, metrics).at("driver").at("spool").is_null());

  // A new start replaces the devices and lines, and keeps what was seen of a device it still has.
  board.SetDevices({{"meter-a", "/dev/ttyS3", 1, {}}});
  s = Render(board, metrics);
  ASSERT_EQ(s.at("devices").as_array().size(), 1u);
  EXPECT_EQ(s.at("devices").as_array()[0].at("values").at("level"), 51.5);
  ASSERT_EQ(s.at("lines").as_array().size(), 1u);
  EXPECT_EQ(s.at("lines").as_array()[0].at("open"), false);
}

TEST(StatusBoard, ValuesKeepTheirPublishedForm) {
  // The exact text of each value as published: doubles in their shortest form, texts escaped.
  StatusBoard board;
  diagnostics::Metrics metrics;
  board.SetDevices({{"d", "/dev/ttyS1", 1, {}}});
  board.PointPublished("d", 1, R"({"id":"d","fields":{"big":18446744073709552000,"f":12.34,"n":-7,"t":"\u003cb\u003e"},"time":1,"fieldTypes":null})");
  const std::string text = diagnostics::RenderStatus(board.Take(), {}, metrics, 2);
  EXPECT_NE(text.find(R"("values":{"big":18446744073709552000,"f":12.34,"n":-7,"t":"\u003cb\u003e"})"), std::string::npos)
      << text;
}

TEST(StatusBoard, LineTransportFromPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyUSB0", "serial"},          {"rtu+tcp://10.0.0.5:4001", "rtu+tcp"}, {"tcp://[::1]:502", "tcp"},
      {"COM3", "serial"},                  {"udp://h:1", "serial"},                 {"tcp:/x", "serial"},
      {"ascii+tcp://10.0.0.6:4001", "ascii+tcp"},
  };
  for (const auto& [path, transport] : cases) EXPECT_EQ(diagnostics::LineTransport(path), transport) << path;
}

utils::Result<api::HttpReply> get(std::uint16_t port, const std::string& path) {
  api::HttpRequest r{"GET", "http://127.0.0.1:" + std::to_string(port) + path, {}, std::nullopt, 5000ms};
  return api::Exchange(r, r.url);
}

TEST(StatusPage, ServedSelfContainedBesideItsData) {
  // The listener is made with port 0, and Port() gives the port it actually bound, so the test
  // needs no fixed free port.
  diagnostics::Listener listener(0);
  ASSERT_TRUE(listener.Start());
  auto page = get(listener.Port(), "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, diagnostics::StatusPageHtml());
  // Nothing is fetched from elsewhere: no address, no linked script, style or font.
  for (const char* outside : {"http:", "https:", "\"//", "src=", "<link", "@import", "url("}) {
    EXPECT_EQ(page->body.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(page->body.find("fetch(\"/status.json\""), std::string::npos);

  auto status = get(listener.Port(), "/status.json");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->contentType, "application/json; charset=utf-8");
  boost::system::error_code ec;
  auto v = boost::json::parse(status->body, ec);
  ASSERT_FALSE(ec) << status->body;
  // Even with no board data given, /status.json has all four top-level keys.
  for (const char* key : {"time", "driver", "lines", "devices"}) EXPECT_TRUE(v.as_object().contains(key)) << key;

  // The plots' data, beside it.
  EXPECT_NE(page->body.find("fetch(\"/trends.json\""), std::string::npos);
  auto trends = get(listener.Port(), "/trends.json");
  ASSERT_TRUE(trends) << trends.error();
  EXPECT_EQ(trends->status, 200);
  EXPECT_EQ(trends->contentType, "application/json; charset=utf-8");
  auto t = boost::json::parse(trends->body, ec);
  ASSERT_FALSE(ec) << trends->body;
  // /trends.json also reports its step length in seconds besides the same time, lines and devices
  // keys.
  for (const char* key : {"time", "stepSeconds", "lines", "devices"}) EXPECT_TRUE(t.as_object().contains(key)) << key;
}

}  // namespace
