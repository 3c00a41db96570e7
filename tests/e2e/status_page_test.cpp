// The status page, /status.json and /trends.json of the running driver process, against
// platform-stub, a real mosquitto and rtu-sim on two lines; the page is loaded in headless Chromium.

#include "api/http_exchange.h"
#include "browser.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The temporary stream is closed, and so flushed, at the end of this statement, so the file is
// complete before the next line reads it or a process is started on it. A file that cannot be
// opened is skipped without any report.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Substring test used against logs, bodies and HTML; an empty `part` always matches.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Settings secrets: none of them may show on the page or in its data.
const char* const kSecrets[] = {"AK-SECRET-4711", "SK-SECRET-0815", "MQTT-SECRET-1234"};

// Slave 1 holds 500 in register 0 and 12.34 as float32 at offset 10; slave 2 has -5 as int16 in
// input register 0. These are the raw values behind the expected published values 50, 12.3 and
// -10.
const char* kLineA = R"({"slaves":[
  {"id":1,"holding":[{"offset":0,"values":[500]},{"offset":10,"type":"float32","value":12.34}]},
  {"id":2,"input":[{"offset":0,"type":"int16","values":[-5]}]}]})";
// Slave 3 holds 240 in register 0 and a set coil 0, published as word 240 and c0 1.
const char* kLineB = R"({"slaves":[{"id":3,"holding":[{"offset":0,"values":[240]}],"coils":[{"offset":0,"values":[true]}]}]})";
// Line A with slave 1's level wandering, so that its plot has something to show.
const char* kLineAMoving = R"({"tick_ms":700,"seed":7,"slaves":[
  {"id":1,"holding":[{"offset":0,"random_walk":{"start":500,"min":200,"max":800,"step":40}},{"offset":10,"type":"float32","value":12.34}]},
  {"id":2,"input":[{"offset":0,"type":"int16","values":[-5]}]}]})";
// Slave 3 stops answering. startLineB swaps this in on line B's link so that only dev3 starts
// failing while line A keeps working.
const char* kLineBSilent = R"({"slaves":[{"id":3,"fault":{"mode":"no_answer"}}]})";

// Two lines. "meter" is on line A, and its line-level tags level and temp are read by dev1 at
// address 1. dev2 at address 2 sets overWrite and its own flow tag, and the test expects only flow
// in its values. "plc" is on line B with a timeout of 1, and dev3 carries word and c0. The level
// tag maps raw 0..1000 to 0..100, temp keeps one decimal, and flow is multiplied by 2.
std::string DriverConfig(const std::string& lineA, const std::string& lineB) {
  return R"([
  {"id":"meter","device":{"settings":{"devPath":")" + lineA + R"(","interval":1},
     "tags":[{"id":"level","name":"Level","offset":0,"area":3,"dataType":"UInt16BE",
              "tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}},
             {"id":"temp","name":"Temp","offset":10,"area":3,"dataType":"FloatBE","fixed":1}]},
   "devices":[
     {"id":"dev1","device":{"settings":{"address":1}}},
     {"id":"dev2","device":{"settings":{"address":2,"overWrite":true},
        "tags":[{"id":"flow","name":"Flow","offset":0,"area":4,"dataType":"Int16BE","mod":2}]}}]},
  {"id":"plc","device":{"settings":{"devPath":")" + lineB + R"(","interval":1,"timeout":1}},
   "devices":[
     {"id":"dev3","device":{"settings":{"address":3},
        "tags":[{"id":"word","name":"Word","offset":0,"area":3,"dataType":"UInt16BE"},
                {"id":"c0","name":"C0","offset":0,"area":1,"dataType":"Boolean"}]}}]}])";
}

// The demo's chain: mosquitto, rtu-sim on line A (slaves 1, 2) and on line B (slave 3, restartable
// on the same link), platform-stub, and the driver with its diagnostics listener on a free port.
class Topology {
 public:
  // Steps are ordered: broker and line A first, then line B, the config file, and the stub (waited
  // on until it logs "listening"), then settings and the driver. Any early return leaves ok_
  // false. A true ok() only means the driver process was started; tests still poll /status.json
  // until it is ready.
  explicit Topology(const char* lineA = kLineA) : lineA_(lineA) {
    if (!broker_.port() || !lineA_.ok()) return;
    // Line B runs before the driver starts, so the link named in the config already exists when
    // the driver opens it.
    startLineB(kLineB);
    const std::string configFile = work_.file("driver-config.json");
    WriteFile(configFile, DriverConfig(lineA_.path(), lineBPath()));
    const int stubPort = testsupport::free_port();
    stub_ = testsupport::Process({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config", configFile},
                                 output("stub.log"));
    // Waits up to 10 s. On time-out the driver is never started and ok() stays false.
    if (!testsupport::wait_until([&] { return Has(log("stub.log"), "listening"); }, 10s)) return;

    // Until this is set the port is 0, and url() would point at port 0.
    diagnosticsPort_ = testsupport::free_port();
    std::filesystem::create_directories(work_.file("etc"));
    // The settings carry all three kSecrets values: platform credentials and the MQTT password.
    // The tests then check that none of them reaches the page or its JSON. The diagnostics
    // listener is put on the port picked above.
    WriteFile(work_.file("etc/config.yaml"),
              "host: 127.0.0.1\nport: " + std::to_string(stubPort) +
                  "\ncredentials:\n  ak: " + kSecrets[0] + "\n  sk: " + kSecrets[1] +
                  "\ndriver:\n  id: drv1\n  name: modbus\n"
                  "log:\n  level: info\n"
                  "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(broker_.port()) +
                  "\n  username: plant\n  password: " + kSecrets[2] +
                  "\npprof: true\ndiagnostics:\n  port: " + std::to_string(diagnosticsPort_) + "\n");
    testsupport::Process::Options o = output("driver.log");
    // The driver runs inside work_, where etc/config.yaml was just written. The spool defaults to
    // a location under this folder.
    o.working_dir = work_.path();
    driver_ = testsupport::Process({MRD_DRIVER, "--project", "plant7"}, o);
    ok_ = true;
  }

  bool ok() const { return ok_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(diagnosticsPort_) + path;
  }
  std::string lineA() const { return lineA_.path(); }
  // The path is fixed, so a restarted line B simulator serves the same link the driver's config
  // names.
  std::string lineBPath() const { return work_.file("lineB"); }
  std::string driverLog() const { return log("driver.log"); }
  const std::string& dir() const { return work_.path(); }

  // Replaces line B's simulator with one serving `devices` on the same link.
  bool startLineB(const std::string& devices) {
    // The old simulator is stopped before the new one is launched on the same link path, so the
    // two never hold the link at once.
    lineB_ = testsupport::Process();  // stops the previous one
    WriteFile(work_.file("lineB.json"), devices);
    // An old log still holding "PTY " would make the wait below pass before the new simulator is
    // up.
    std::filesystem::remove(work_.file("lineB.log"));
    lineB_ = testsupport::Process({MRD_RTU_SIM, "--pty", "--link", lineBPath(), "--config", work_.file("lineB.json")},
                                  output("lineB.log"));
    // False if the new simulator has not reported its PTY within 10 s.
    return testsupport::wait_until([&] { return Has(log("lineB.log"), "PTY "); }, 10s);
  }

  utils::Result<api::HttpReply> get(const std::string& path) const {
    // A plain GET with no headers or body and a 5 s time-out.
    api::HttpRequest r{"GET", url(path), {}, std::nullopt, 5000ms};
    return api::Exchange(r, r.url);
  }

  // /status.json now; empty when it cannot be had.
  boost::json::object status() const {
    auto reply = get("/status.json");
    // A failed exchange or any status other than 200 yields an empty object, which callers treat
    // as "not available yet".
    if (!reply || reply->status != 200) return {};
    boost::system::error_code ec;
    auto v = boost::json::parse(reply->body, ec);
    // Text that does not parse, or parses to something other than an object, also yields an empty
    // object.
    return !ec && v.is_object() ? v.as_object() : boost::json::object{};
  }

  // /status.json once every device has published a point; empty on time-out.
  boost::json::object statusWithAllPoints() const {
    boost::json::object status;
    // Polls for up to 40 s. A snapshot counts only when it lists exactly three devices and each of
    // them has a non-null lastPointTime.
    testsupport::wait_until([&] {
      status = this->status();
      const auto* devices = status.if_contains("devices");
      if (devices == nullptr || devices->as_array().size() != 3) return false;
      for (const auto& d : devices->as_array()) {
        if (d.at("lastPointTime").is_null()) return false;
      }
      return true;
    }, 40s);
    return status.contains("devices") ? status : boost::json::object{};
  }

  testsupport::Mosquitto& broker() { return broker_; }

 private:
  testsupport::Process::Options output(const std::string& name) const {
    testsupport::Process::Options o;
    o.output_file = work_.file(name);
    return o;
  }
  // Reads the whole file each time, so polling loops always see the latest output.
  std::string log(const std::string& name) const { return testsupport::read_file(work_.file(name)); }

  // Members are destroyed in reverse order: driver first, then stub, line B, line A and the
  // broker. The temporary folder goes last, so each process ends while its files still exist.
  testsupport::TempDir work_;
  testsupport::Mosquitto broker_;
  testsupport::RtuSim lineA_;
  testsupport::Process lineB_;
  testsupport::Process stub_;
  testsupport::Process driver_;  // last: stopped first
  int diagnosticsPort_ = 0;
  bool ok_ = false;
};

// Compact serialisation, so whole objects can be compared as exact text, including key order and
// number formatting.
std::string Json(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(StatusJson, EveryFieldOfTheRunningDriverAndNoSecret) {
  Topology t;
  ASSERT_TRUE(t.ok());
  const boost::json::object s = t.statusWithAllPoints();
  ASSERT_FALSE(s.empty()) << t.driverLog();

  // The document's own clock. lastPointTime is compared with it below, so both are on the driver's
  // time base.
  const std::int64_t now = s.at("time").as_int64();
  const auto& driver = s.at("driver").as_object();
  EXPECT_EQ(driver.at("id"), "drv1");
  EXPECT_EQ(driver.at("name"), "modbus");
  EXPECT_EQ(driver.at("version"), "v3.0.3");
  EXPECT_GT(driver.at("uptimeSeconds").to_number<double>(), 0);
  // Each of the three devices has published at least once by the time statusWithAllPoints returns.
  EXPECT_GE(driver.at("pointsPublished").to_number<std::int64_t>(), 3);
  // Exact text, so the keys must appear in this order.
  EXPECT_EQ(Json(driver.at("links")), R"({"control":"connected","mqtt":"connected"})");
  EXPECT_EQ(Json(driver.at("nodes")), R"({"mqtt":"127.0.0.1:)" + std::to_string(t.broker().port()) + R"("})");
  // The spool is on by default (under the working folder) and holds nothing while the broker is there.
  EXPECT_EQ(Json(driver.at("spool")), R"({"state":"idle","queued":0,"bytes":0,"spooled":0,"replayed":0,"dropped":0,"refused":0})");

  std::vector<std::string> paths{t.lineA(), t.lineBPath()};
  // The driver lists lines sorted by path, so the two expected paths are sorted the same way
  // before pairing them by index.
  std::sort(paths.begin(), paths.end());
  const auto& lines = s.at("lines").as_array();
  ASSERT_EQ(lines.size(), 2u) << Json(s);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i].as_object();
    EXPECT_EQ(l.at("path"), paths[i].c_str());
    EXPECT_EQ(l.at("transport"), "serial");
    EXPECT_EQ(l.at("open"), true);
    EXPECT_GT(l.at("requests").to_number<std::int64_t>(), 0);
    // No fault is injected in this test, so neither line may have a failed request.
    EXPECT_EQ(l.at("failures"), 0);
    const auto& busy = l.at("busyShare");
    // busyShare may be null. When present it is a fraction between 0 and 1.
    EXPECT_TRUE(busy.is_null() || (busy.to_number<double>() >= 0 && busy.to_number<double>() <= 1)) << Json(busy);
    EXPECT_GE(l.at("lastLatencyMs").to_number<double>(), 0);
  }

  // By line, then id; values as published (shaped: 500 of 0..1000 is 50, 12.34 to one decimal,
  // -5 times 2).
  struct Expected {
    const char* id;
    std::string line;
    int slave;
    const char* values;
  };
  // Raw 500 of 0..1000 is 50. 12.34 kept to one decimal is 12.3, which boost.json prints as
  // 1.23E1. -5 times 2 is -10. The set coil is published as 1.
  const std::vector<Expected> expected = {{"dev1", t.lineA(), 1, R"({"level":50,"temp":1.23E1})"},
                                          {"dev2", t.lineA(), 2, R"({"flow":-10})"},
                                          {"dev3", t.lineBPath(), 3, R"({"c0":1,"word":240})"}};
  std::vector<Expected> ordered = expected;
  // stable_sort orders by line path only and keeps dev1 before dev2 within line A. This gives the
  // driver's order: by line, then by id.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Expected& a, const Expected& b) { return a.line < b.line; });
  const auto& devices = s.at("devices").as_array();
  ASSERT_EQ(devices.size(), 3u);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i].as_object();
    SCOPED_TRACE(ordered[i].id);
    EXPECT_EQ(d.at("id"), ordered[i].id);
    EXPECT_EQ(d.at("line"), ordered[i].line.c_str());
    EXPECT_EQ(d.at("slaveId"), ordered[i].slave);
    // A device that has published may still report "unknown" this early.
    EXPECT_TRUE(d.at("state") == "online" || d.at("state") == "unknown") << Json(d);
    const std::int64_t last = d.at("lastPointTime").as_int64();
    EXPECT_LE(last, now);
    // The last point must fall within the 10 s before the snapshot.
    EXPECT_GT(last, now - 10000);
    EXPECT_EQ(Json(d.at("values")), ordered[i].values);
    EXPECT_TRUE(d.at("lastError").is_null()) << Json(d);
    EXPECT_TRUE(d.at("lastErrorTime").is_null()) << Json(d);
  }

  auto json = t.get("/status.json");
  auto page = t.get("/");
  ASSERT_TRUE(json && page);
  // Both the raw JSON body and the HTML page are searched, not only the parsed fields.
  for (const char* secret : kSecrets) {
    EXPECT_FALSE(Has(json->body, secret)) << secret;
    EXPECT_FALSE(Has(page->body, secret)) << secret;
  }
}

// The broker away and back: the link and the spool as the driver's own clients know them.
TEST(StatusJson, BrokerLinkAndSpoolThroughAnOutage) {
  Topology t;
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(t.statusWithAllPoints().empty()) << t.driverLog();
  // From here on, the driver's MQTT client has no broker to reach.
  t.broker().stop();
  boost::json::object driver;
  // driver.<group>.<key> as JSON text, "" when absent.
  auto field = [&](const char* group, const char* key) {
    const auto* g = driver.if_contains(group);
    const auto* v = g != nullptr && g->is_object() ? g->as_object().if_contains(key) : nullptr;
    return v != nullptr ? Json(*v) : std::string();
  };
  auto refresh = [&] {
    const boost::json::object s = t.status();
    const auto* d = s.if_contains("driver");
    // A failed fetch clears `driver`, so a stale snapshot never satisfies the wait.
    driver = d != nullptr && d->is_object() ? d->as_object() : boost::json::object{};
  };
  ASSERT_TRUE(testsupport::wait_until([&] {
    refresh();
    // atoi of "" is 0, so an absent queued count never passes the at-least-three check.
    return field("links", "mqtt") == R"("disconnected")" && field("spool", "state") == R"("waiting")" &&
           std::atoi(field("spool", "queued").c_str()) >= 3;
  }, 30s)) << Json(driver) << "\n" << t.driverLog();
  const auto& held = driver.at("spool").as_object();
  EXPECT_GT(held.at("bytes").to_number<std::int64_t>(), 3 * 60) << Json(held);  // a point is its payload and more
  // Everything still queued was spooled during this outage, so the spooled count cannot be below
  // it.
  EXPECT_GE(held.at("spooled").to_number<std::int64_t>(), held.at("queued").to_number<std::int64_t>()) << Json(held);
  EXPECT_EQ(held.at("replayed"), 0) << Json(held);
  EXPECT_EQ(held.at("dropped"), 0) << Json(held);
  EXPECT_EQ(held.at("refused"), 0) << Json(held);

  // The driver reconnects on its own; up to 60 s are allowed for the spool to drain.
  ASSERT_TRUE(t.broker().start());
  ASSERT_TRUE(testsupport::wait_until([&] {
    refresh();
    return field("links", "mqtt") == R"("connected")" && field("spool", "state") == R"("idle")";
  }, 60s)) << Json(driver) << "\n" << t.driverLog();
  const auto& drained = driver.at("spool").as_object();
  EXPECT_EQ(drained.at("queued"), 0) << Json(drained);
  EXPECT_EQ(drained.at("bytes"), 0) << Json(drained);
  // All spooled points were replayed, and none were dropped.
  EXPECT_EQ(drained.at("replayed"), drained.at("spooled")) << Json(drained);
  EXPECT_EQ(drained.at("dropped"), 0) << Json(drained);
}

// The row of `device` in a page's HTML, or empty.
std::string Row(const std::string& html, const std::string& device) {
  // `device` goes into the pattern as is. In ECMAScript regex `.` does not match a newline, so a
  // row must sit on one line. The lazy `.*?` stops at the first closing </tr>.
  const std::regex row("<tr[^>]*data-device=\"" + device + "\"[^>]*>.*?</tr>");
  std::smatch m;
  return std::regex_search(html, m, row) ? m.str() : "";
}

TEST(StatusPage, BrowserShowsEveryDeviceThenASilencedSlaveWithoutReload) {
  // The browser tests skip, rather than fail, when no Chromium binary is found.
  if (testsupport::Browser::Program().empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it): the page is not checked in a browser";
  }
  Topology t;
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(t.statusWithAllPoints().empty()) << t.driverLog();

  // A first load, printed by chromium itself once the page's timers have run.
  const std::string dumpFile = t.dir() + "/dom.html";
  testsupport::Process::Options o;
  o.output_file = dumpFile;
  // --virtual-time-budget lets the page's timers and fetches run for 5000 ms of virtual time
  // before --dump-dom prints the DOM to the output file.
  testsupport::Process dump({testsupport::Browser::Program(), "--headless", "--no-sandbox", "--disable-gpu",
                             "--user-data-dir=" + t.dir() + "/profile-dump", "--dump-dom",
                             "--virtual-time-budget=5000", t.url("/")}, o);
  ASSERT_EQ(dump.wait(90s), 0) << testsupport::read_file(dumpFile);
  const std::string dom = testsupport::read_file(dumpFile);
  // The page shows each tag as a bold name followed by its value. temp is shown as 12.3 here,
  // while the JSON holds 1.23E1.
  const std::pair<const char*, const char*> shown[] = {
      {"dev1", "<b>level </b>50</span><span><b>temp </b>12.3</span>"},
      {"dev2", "<b>flow </b>-10</span>"},
      {"dev3", "<b>c0 </b>1</span><span><b>word </b>240</span>"}};
  for (const auto& [device, values] : shown) {
    const std::string row = Row(dom, device);
    ASSERT_FALSE(row.empty()) << device << "\n" << dom;
    EXPECT_TRUE(std::regex_search(row, std::regex(R"re(data-state="(online|unknown)")re"))) << row;
    EXPECT_TRUE(Has(row, values)) << row;
    EXPECT_FALSE(Has(row, "failing")) << row;
  }
  for (const char* secret : kSecrets) EXPECT_FALSE(Has(dom, secret)) << secret;
  // The spool summary with the broker present: idle, with nothing held.
  EXPECT_TRUE(Has(dom, R"(<span class="state s-idle">idle</span> 0 held (0 B), 0 spooled, 0 replayed, 0 dropped)"))
      << dom;

  // One page kept open: a slave falls silent and the page shows it on its own.
  testsupport::Browser browser(t.dir() + "/profile");
  ASSERT_TRUE(browser.Open(t.url("/")));
  auto html = [&] {
    auto v = browser.Evaluate("document.documentElement.outerHTML");
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return Has(Row(html(), "dev3"), "<b>word </b>240"); }, 30s)) << html();
  // This window property survives only while the same document stays loaded. It is read back after
  // dev3 fails to show that the page updated without a reload.
  ASSERT_TRUE(browser.Evaluate("window.sameLoad = 'yes'"));

  // Only dev3 goes silent; dev1 and dev2 on line A must stay unaffected.
  ASSERT_TRUE(t.startLineB(kLineBSilent));
  std::string failing;
  ASSERT_TRUE(testsupport::wait_until([&] {
    failing = Row(html(), "dev3");
    // Besides the failing class, either the offline state or the serial read-timeout error must
    // appear, whichever the driver reports first.
    return Has(failing, "class=\"failing\"") &&
           (Has(failing, "data-state=\"offline\"") || Has(failing, "serial: read timeout"));
  }, 60s)) << failing << "\n" << t.driverLog();
  auto same = browser.Evaluate("window.sameLoad");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "yes") << "the page was reloaded";
  EXPECT_TRUE(Has(failing, "<b>word </b>240")) << "the last values stay shown: " << failing;
  const std::string after = html();
  EXPECT_FALSE(Has(Row(after, "dev1"), "failing")) << after;
  EXPECT_FALSE(Has(Row(after, "dev2"), "failing")) << after;

  // The picture for docs/commissioning.md, from this run.
  const char* shot = std::getenv("MRD_STATUS_SCREENSHOT");
  // MRD_STATUS_SCREENSHOT chooses the output path. Without it the picture goes into the test's
  // temporary folder.
  EXPECT_TRUE(browser.Screenshot(shot != nullptr ? shot : t.dir() + "/status-page.png"));
}

// The non-null steps of a /trends.json series.
int Steps(const boost::json::value& series) {
  int n = 0;
  // Null entries are steps without samples, so only filled steps count.
  for (const auto& v : series.as_array()) n += v.is_null() ? 0 : 1;
  return n;
}

// Each polyline's "points" in `html` after the first `marker`, up to the end of that plot's <svg>.
std::vector<std::string> PlotPoints(const std::string& html, const std::string& marker) {
  std::vector<std::string> out;
  const auto at = html.find(marker);
  // No marker gives an empty list. Without a closing </svg>, the rest of `html` is searched.
  if (at == std::string::npos) return out;
  const auto end = html.find("</svg>", at);
  const std::string plot = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const std::regex polyline(R"re(<polyline points="([^"]*)")re");
  // Captures each polyline's points attribute, in document order.
  for (std::sregex_iterator it(plot.begin(), plot.end(), polyline), last; it != last; ++it) out.push_back((*it)[1]);
  return out;
}

// How many x,y points the polylines hold together.
std::size_t PointCount(const std::vector<std::string>& polylines) {
  std::size_t n = 0;
  // Counts one comma per x,y pair. For example, "0,5 10,7" counts 2.
  for (const std::string& p : polylines) n += static_cast<std::size_t>(std::count(p.begin(), p.end(), ','));
  return n;
}

TEST(StatusPage, PlotsTheLastMinutesOfEveryNumericTagAndLine) {
  if (testsupport::Browser::Program().empty()) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it): the page is not checked in a browser";
  }
  Topology t(kLineAMoving);
  ASSERT_TRUE(t.ok());
  // Three steps of 10 s with samples: two full ones and the current (more with MRD_TRENDS_STEPS,
  // for a fuller picture).
  const char* wanted = std::getenv("MRD_TRENDS_STEPS");
  // A missing or unparsable value gives atoi 0, which max lifts to 3.
  const int steps = wanted != nullptr ? std::max(3, std::atoi(wanted)) : 3;
  boost::json::object trends;
  const bool filled = testsupport::wait_until([&] {
    auto reply = t.get("/trends.json");
    if (!reply || reply->status != 200) return false;
    boost::system::error_code ec;
    auto v = boost::json::parse(reply->body, ec);
    if (ec || !v.is_object()) return false;
    trends = v.as_object();
    for (const auto& d : trends.at("devices").as_array()) {
      if (d.at("id") != "dev1") continue;
      const auto* level = d.at("tags").as_object().if_contains("level");
      // Only dev1's level decides the wait. Once dev1 is found, the lambda returns without looking
      // at later devices.
      return level != nullptr && Steps(level->at("last")) >= steps;
    }
    return false;
  }, std::chrono::seconds(20 + 10 * steps));
  ASSERT_TRUE(filled) << Json(trends) << "\n" << t.driverLog();

  // Every numeric tag has a plot (the coil too, published as 0/1); both lines have their busy
  // share and latency.
  std::vector<std::string> plotted;
  for (const auto& d : trends.at("devices").as_array()) {
    for (const auto& [tag, series] : d.at("tags").as_object()) {
      // A tag counts as plotted if any of its last-value steps is non-null.
      if (Steps(series.at("last")) > 0) plotted.push_back(std::string(d.at("id").as_string()) + "." + std::string(tag));
    }
  }
  std::sort(plotted.begin(), plotted.end());
  EXPECT_EQ(plotted, (std::vector<std::string>{"dev1.level", "dev1.temp", "dev2.flow", "dev3.c0", "dev3.word"}));
  ASSERT_EQ(trends.at("lines").as_array().size(), 2u) << Json(trends);
  for (const auto& l : trends.at("lines").as_array()) {
    // Each line needs at least two filled steps of both busy share and latency.
    EXPECT_GE(Steps(l.at("busyShare")), 2) << Json(l);
    EXPECT_GE(Steps(l.at("latencyMs")), 2) << Json(l);
  }
  boost::json::object level;
  for (const auto& d : trends.at("devices").as_array()) {
    if (d.at("id") == "dev1") level = d.at("tags").at("level").as_object();
  }
  // The level is the register's 0..1000 scaled to 0..100: it wandered within 20..80.
  for (const char* series : {"min", "max", "last"}) {
    for (const auto& v : level.at(series).as_array()) {
      if (v.is_null()) continue;
      EXPECT_GE(v.to_number<double>(), 20) << Json(level);
      EXPECT_LE(v.to_number<double>(), 80) << Json(level);
    }
  }

  testsupport::Browser browser(t.dir() + "/profile-trends");
  ASSERT_TRUE(browser.Open(t.url("/")));
  std::string html;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto v = browser.Evaluate("document.documentElement.outerHTML");
    html = v && v->is_string() ? std::string(v->as_string()) : std::string();
    // Waits until dev1's level plot has at least three points.
    return PointCount(PlotPoints(Row(html, "dev1"), "data-tag=\"level\"")) >= 3;
  }, 30s)) << html;
  const std::string dev1 = Row(html, "dev1");
  EXPECT_FALSE(PlotPoints(dev1, "data-tag=\"temp\"").empty()) << dev1;
  EXPECT_FALSE(PlotPoints(Row(html, "dev3"), "data-tag=\"c0\"").empty()) << html;
  for (const char* series : {"data-series=\"busy\"", "data-series=\"latency\""}) {
    std::size_t lines = 0;
    // Each occurrence of the series marker starts a search up to its own </svg>. Searching on from
    // at + 1 moves to the next plot, and the expected count of 2 is one plot per line.
    for (auto at = html.find(series); at != std::string::npos; at = html.find(series, at + 1)) {
      if (!PlotPoints(html.substr(at), series).empty()) ++lines;
    }
    EXPECT_EQ(lines, 2u) << series << "\n" << html;
  }

  // The picture for docs/commissioning.md, from this run.
  const char* shot = std::getenv("MRD_TRENDS_SCREENSHOT");
  // MRD_TRENDS_SCREENSHOT chooses the output path. Otherwise the picture goes into the temporary
  // folder.
  EXPECT_TRUE(browser.Screenshot(shot != nullptr ? shot : t.dir() + "/status-trends.png"));
}

}  // namespace
