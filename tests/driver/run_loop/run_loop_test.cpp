// The control channel's run loop against an in-process gateway, with a scripted driver and short
// durations.

#include "api/client.h"
#include "driver/run_loop.h"
#include "json/reader.h"
#include "logger/logger.h"
#include "platform-stub/gateway.h"
#include "support/link_proxy.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// Messages written to a logger while captured (thread-safe: the tasks log while the test reads).
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under the sink's mutex, so a test reading while the loop's tasks log gets
  // a whole snapshot rather than a string being appended to.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // base_sink calls this with its mutex already held. Only the raw payload is kept, with no level,
  // time or logger name, and each message ends in a newline, so count() matches the exact message
  // text.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  // Nothing to flush: the text lives only in memory.
  void flush_() override {}

 private:
  std::string text_;
};

// Attaches a new CaptureSink to an existing logger for as long as it lives and detaches it in the
// destructor. It sees only messages logged while attached, so it must be created before the action
// whose logging a test checks.
class Lines {
 public:
  explicit Lines(spdlog::logger& log) : log_(log), sink_(std::make_shared<CaptureSink>()) {
    log_.sinks().push_back(sink_);
  }
  ~Lines() {
    auto& sinks = log_.sinks();
    // Erase-remove by shared_ptr identity takes out only this capture's sink and leaves the
    // logger's other sinks in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() { return sink_->text(); }
  // Resumes each search one character after the previous hit, so overlapping hits count. For
  // example, "aa" in "aaa" counts 2 (positions 0 and 1).
  int count(const std::string& needle) {
    const std::string t = text();
    int n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  spdlog::logger& log_;
  std::shared_ptr<CaptureSink> sink_;
};

// A minimal App for the loop. The four Log methods discard what they get, WritePoints succeeds
// without doing anything, and Start aborts if it is called. Logging reaches the tests only through
// GetLogger's logger.
class FakeApp : public driver::App {
 public:
  FakeApp() : logger_(std::make_shared<spdlog::logger>("app-test")), api_(api::NewClient("http", "127.0.0.1", 1, "", "")) {
    // Trace level lets every message through, whatever level the loop logs at, so captures can
    // count it.
    logger_->set_level(spdlog::level::trace);
  }
  api::Client& ApiClient() override { return *api_; }
  std::shared_ptr<spdlog::logger> GetLogger() override { return logger_; }
  void LogDebug(const std::string&, const json::Any&) override {}
  void LogInfo(const std::string&, const json::Any&) override {}
  void LogWarn(const std::string&, const json::Any&) override {}
  void LogError(const std::string&, const json::Any&) override {}
  [[noreturn]] void Start(driver::Driver&, std::vector<driver::Handler*>) override { std::abort(); }
  utils::Status WritePoints(const driver::Point&) override { return {}; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<api::Client> api_;
};

// A driver that answers as scripted and records every call as "Op(args)".
class ScriptedDriver : public driver::Driver {
 public:
  // Public results that a test or case script sets before sending a request; each override returns
  // the matching one. startResult and reloadResult default to a success Status.
  utils::Result<json::Any> debugResult = json::Any();
  utils::Result<json::Any> runResult = json::Any();
  utils::Result<std::string> schemaResult = std::string();
  utils::Status startResult;
  utils::Status reloadResult;

  // Each override first records its call with its arguments, then answers from the scripted field.
  // The recorded string is what the cases compare against, for example "Run(n1,null)".
  utils::Result<json::Any> Debug(driver::App&, std::string_view data) override {
    record("Debug(" + std::string(data) + ")");
    return debugResult;
  }
  utils::Status Reload(driver::App&, std::string_view config) override {
    record("Reload(" + std::string(config) + ")");
    return reloadResult;
  }
  utils::Result<json::Any> Run(driver::App&, const std::string& nodeId, std::string_view command) override {
    record("Run(" + nodeId + "," + std::string(command) + ")");
    return runResult;
  }
  utils::Result<std::string> Schema(driver::App&) override {
    record("Schema()");
    return schemaResult;
  }
  utils::Status Start(driver::App&, std::string_view config) override {
    record("Start(" + std::string(config) + ")");
    return startResult;
  }
  // Stop is not scripted and always succeeds here.
  utils::Status Stop(driver::App&) override {
    record("Stop()");
    return {};
  }

  // Returns a copy under mu_, because the loop's tasks record calls while the test reads them.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Tests clear the record after a script runs and before a request, so only that request's calls
  // are compared.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Each test gets a fresh gateway, driver and loop. The fixture owns the mutex, connection slot and
// stopped flag that it hands to the loop, so tests can inspect stopped_ after Join.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gateway_.Start()); }
  // loop_ is null when a test never launched. Halt then Join makes sure the loop's tasks have
  // finished before the captures detach.
  void TearDown() override {
    if (loop_) {
      loop_->Halt();
      loop_->Join();
    }
    // Only now that the loop's tasks have ended may the captures leave their loggers.
    captures_.clear();
  }

  // Captures what `log` receives until the test's loop has ended.
  Lines& capture(spdlog::logger& log) { return *captures_.emplace_back(std::make_unique<Lines>(log)); }

  // Starts the loop; the configuration fetch answers with `nextConfig` (or fails when it is an error).
  // The loop dials `port` (0: the gateway's).
  void launch(driver::RunLoop::Timing timing = fastTiming(), int port = 0) {
    // Each fetch counts itself and returns whatever config_ holds at that moment, so a setConfig
    // between retries changes what the next fetch sees. An error Result makes the fetch fail.
    driver::RunLoop::FetchConfig fetch = [this]() -> utils::Result<std::string> {
      std::lock_guard lock(configMu_);
      ++fetches_;
      return config_;
    };
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(port != 0 ? port : gateway_.Port()) + "/driver/ws?connInfo=7b7d&format=hex";
    // With port 0 the loop dials the gateway directly; tests that need to interfere with the link
    // pass a proxy's port instead.
    loop_ = std::make_unique<driver::RunLoop>(app_, driver_, url, fetch, driver::RunLoop::Shared{wsMutex_, ws_, stopped_},
                                              timing);
    // Records every pause the loop takes before a redial, in order, so tests can compare the
    // back-off sequence.
    loop_->ObserveDialPauses([this](std::chrono::milliseconds d) {
      std::lock_guard lock(configMu_);
      dialPauses_.push_back(d);
    });
    loop_->Launch();
  }

  // Shortens only the dial pauses, the connected poll and the config retry. Other Timing fields,
  // such as controlQuiet, keep the defaults of RunLoop::Timing.
  static driver::RunLoop::Timing fastTiming() {
    driver::RunLoop::Timing t;
    t.dialPause = 5ms;
    t.dialPauseLong = 20ms;
    t.connectedPoll = 5ms;
    t.configRetry = 20ms;
    return t;
  }

  void setConfig(utils::Result<std::string> config) {
    std::lock_guard lock(configMu_);
    config_ = std::move(config);
  }
  int fetches() {
    std::lock_guard lock(configMu_);
    return fetches_;
  }
  std::vector<std::chrono::milliseconds> dialPauses() {
    std::lock_guard lock(configMu_);
    return dialPauses_;
  }

  stub::Gateway gateway_{stub::Gateway::Options{}};
  FakeApp app_;
  ScriptedDriver driver_;
  std::mutex wsMutex_;
  std::shared_ptr<websocket::Conn> ws_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<driver::RunLoop> loop_;
  std::vector<std::unique_ptr<Lines>> captures_;

  std::mutex configMu_;
  // Starts as an error, so a loop launched without setConfig sees failing fetches and never starts
  // the driver from its initial configuration.
  utils::Result<std::string> config_ = utils::Err("not yet");
  int fetches_ = 0;
  std::vector<std::chrono::milliseconds> dialPauses_;
};

TEST_F(RunLoopTest, RequestsAndTheirExactReplies) {
  setConfig(std::string("[1]"));
  launch();
  // Waiting for InitialConfigEnded keeps the Start("[1]") from the initial configuration out of
  // the calls the cases compare.
  ASSERT_TRUE(wait_until([&] { return gateway_.Connected() && loop_->InitialConfigEnded(); }, 3s));

  struct Case {
    const char* name;
    std::function<void()> script;
    std::string request;
    std::string reply;
    std::vector<std::string> calls;
  };
  auto& d = driver_;
  const Case cases[] = {
      {"capital-S action", [] {}, R"({"requestId":"1","action":"Start"})",
       R"({"requestId":"1","data":{"code":400,"result":{"message":"未找到执行动作"}}})", {}},
      {"debug with a number", [] {}, R"({"requestId":"2","action":"debug","data":5})",
       R"({"requestId":"2","data":{"code":400,"result":{"message":"数据非字符串"}}})", {}},
      {"debug with text", [&] { d.debugResult = json::Any(boost::json::value{{"x", 1}}); },
       R"({"requestId":"3","action":"debug","data":"a\"b {}"})", R"({"requestId":"3","data":{"code":200,"result":{"x":1}}})",
       {"Debug(a\"b {})"}},
      {"debug without result", [&] { d.debugResult = json::Any(); }, R"({"requestId":"3b","action":"debug","data":""})",
       R"({"requestId":"3b","data":{"code":200,"result":null}})", {"Debug()"}},
      {"run with text data", [] {}, R"({"requestId":"4","action":"run","data":"abc"})",
       R"x({"requestId":"4","data":{"code":400,"result":{"message":"指令转换错误,json: cannot read string into \"\" (object)"}}})x",
       {}},
      {"run without data", [&] { d.runResult = json::Any(); }, R"({"requestId":"5","action":"run"})",
       R"({"requestId":"5","data":{"code":200,"result":{"message":"指令写入成功"}}})", {"Run(,null)"}},
      {"run re-encodes the command", [&] { d.runResult = json::Any(std::int32_t{7}); },
       R"({"requestId":"6","action":"run","data":{"nodeId":"n1","command":{"b":1,"a":"<x>","big":12345678901234567890}}})",
       R"({"requestId":"6","data":{"code":200,"result":7}})",
       {R"(Run(n1,{"a":"\u003cx\u003e","b":1,"big":12345678901234567000}))"}},
      {"run fails", [&] { d.runResult = utils::Err("设备不存在"); },
       R"({"requestId":"7","action":"run","data":{"nodeId":"n2","command":null}})",
       R"({"requestId":"7","data":{"code":400,"result":{"message":"设备不存在"}}})", {"Run(n2,null)"}},
      {"schema empty", [&] { d.schemaResult = std::string(); }, R"({"requestId":"8","action":"schema","data":1})",
       R"({"requestId":"8","data":{"code":200,"result":""}})", {"Schema()"}},
      {"schema fails", [&] { d.schemaResult = utils::Err("no schema"); }, R"({"requestId":"9","action":"schema"})",
       R"({"requestId":"9","data":{"code":400,"result":{"message":"no schema"}}})", {"Schema()"}},
      {"start", [&] { setConfig(std::string("[ ]")); }, R"({"requestId":"10","action":"start"})",
       R"({"requestId":"10","data":{"code":200,"result":{"message":"驱动启动成功"}}})", {"Start([ ])"}},
      {"start fails", [&] { d.startResult = utils::Err("bad config"); }, R"({"requestId":"11","action":"start"})",
       R"({"requestId":"11","data":{"code":400,"result":{"message":"bad config"}}})", {"Start([ ])"}},
      {"reload", [&] { setConfig(std::string("[]")); }, R"({"requestId":"12","action":"reload"})",
       R"({"requestId":"12","data":{"code":200,"result":{"message":"驱动重启成功"}}})", {"Reload([])"}},
      {"reload without configuration", [&] { setConfig(utils::Err("请求状态:500,响应:down")); },
       R"({"requestId":"13","action":"reload"})",
       R"({"requestId":"13","data":{"code":400,"result":{"message":"查询配置错误,请求状态:500,响应:down"}}})", {}},
      {"null message", [] {}, "null", R"({"requestId":"","data":{"code":400,"result":{"message":"未找到执行动作"}}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    driver_.clear();
    ASSERT_TRUE(gateway_.Send(c.request));
    // value_or turns a missing reply into a readable mismatch instead of a bad optional access.
    EXPECT_EQ(gateway_.NextMessage(3s).value_or("<no reply>"), c.reply);
    EXPECT_EQ(driver_.calls(), c.calls);
  }
  // None of the requests, including an unknown action or a message of plain null, made the loop
  // drop the connection.
  EXPECT_EQ(gateway_.Sessions(), 1);
}

// A numeric requestId cannot be decoded. The loop then logs a read error, answers nothing and
// closes the connection, and the gateway sees a second session.
TEST_F(RunLoopTest, UndecodableRequestGetsNoReplyAndARedial) {
  Lines& log = capture(*app_.GetLogger());
  launch();
  ASSERT_TRUE(wait_until([&] { return gateway_.Connected(); }, 3s));
  ASSERT_TRUE(gateway_.Send(R"({"requestId":17,"action":"schema"})"));
  ASSERT_TRUE(wait_until([&] { return gateway_.Sessions() == 2 && gateway_.Connected(); }, 3s));
  EXPECT_EQ(log.count("读数据错误: "), 1) << log.text();
  // The short wait shows that no late reply to the undecodable request arrives on the new
  // connection.
  EXPECT_EQ(gateway_.NextMessage(50ms), std::nullopt);
  EXPECT_TRUE(driver_.calls().empty());

  // The new connection serves requests.
  ASSERT_TRUE(gateway_.Send(R"({"requestId":"18","action":"schema"})"));
  EXPECT_EQ(gateway_.NextMessage(3s), R"({"requestId":"18","data":{"code":200,"result":""}})");
}

TEST_F(RunLoopTest, DialBackOffCountsFailuresAndStartsOverAfterASuccess) {
  Lines& log = capture(logger::Process());
  gateway_.SetAcceptWebSocket(false);
  launch();
  // While handshakes are refused, every failed dial adds one pause, and seven are enough to see
  // the switch from the short to the long pause.
  ASSERT_TRUE(wait_until([&] { return dialPauses().size() >= 7; }, 5s));
  gateway_.SetAcceptWebSocket(true);
  ASSERT_TRUE(wait_until([&] { return gateway_.Connected(); }, 3s));

  auto pauses = dialPauses();
  pauses.resize(7);
  // Failures 1 to 5 wait dialPause (5 ms); from failure 6 on the loop waits dialPauseLong (20 ms).
  const std::vector<std::chrono::milliseconds> expected{5ms, 5ms, 5ms, 5ms, 5ms, 20ms, 20ms};
  EXPECT_EQ(pauses, expected);
  // Each failure is logged once with its count and the handshake error, numbered from 1 to 7.
  for (int n = 1; n <= 7; ++n) {
    EXPECT_EQ(log.count("尝试重新连接WebSocket第 " + std::to_string(n) + " 次失败,websocket: bad handshake"), 1) << n;
  }

  // A lost connection dials again at once, counting from 1 with the short pause.
  const auto before = dialPauses().size();
  // Refusing before Drop makes the first redial fail, so it shows up as a pause. The count starts
  // again at 1 with 5 ms, and "第 1 次" has now been logged twice.
  gateway_.SetAcceptWebSocket(false);
  gateway_.Drop();
  ASSERT_TRUE(wait_until([&] { return dialPauses().size() > before; }, 3s));
  EXPECT_EQ(dialPauses()[before], 5ms);
  EXPECT_EQ(log.count("尝试重新连接WebSocket第 1 次失败,"), 2);
}

// "[]" counts as empty: it is logged and fetched again at configRetry without starting the driver.
// A start request then fetches the configuration and starts the driver itself, which ends the
// initial phase without a second Start.
TEST_F(RunLoopTest, EmptyConfigurationWaitsUntilAStartRequestTakesOver) {
  Lines& log = capture(*app_.GetLogger());
  setConfig(std::string("[]"));
  launch();
  ASSERT_TRUE(wait_until([&] { return log.count("查询配置为空") >= 2; }, 3s));
  EXPECT_TRUE(driver_.calls().empty());

  ASSERT_TRUE(gateway_.Send(R"({"requestId":"1","action":"start"})"));
  ASSERT_TRUE(gateway_.NextMessage(3s));
  ASSERT_TRUE(wait_until([&] { return loop_->InitialConfigEnded(); }, 3s));
  EXPECT_EQ(driver_.calls(), std::vector<std::string>{"Start([])"});  // the request's only
}

TEST_F(RunLoopTest, InitialConfigurationStartsTheDriverOnceAfterFailures) {
  Lines& log = capture(*app_.GetLogger());
  setConfig(utils::Err("请求状态:502,响应:"));
  launch();
  // Failed fetches are logged and retried, and the driver is not started while they fail.
  ASSERT_TRUE(wait_until([&] { return log.count("查询配置错误, 请求状态:502,响应:") >= 2; }, 3s));
  EXPECT_TRUE(driver_.calls().empty());

  // The first connection is up: losing it does not hold the fetch back.
  gateway_.SetAcceptWebSocket(false);
  gateway_.Drop();
  // The driver's Start fails once. The initial phase still ends, is not retried, and logs the
  // error once.
  driver_.startResult = utils::Err("bad");
  setConfig(std::string("[ ]"));  // not the empty configuration
  ASSERT_TRUE(wait_until([&] { return loop_->InitialConfigEnded(); }, 3s));
  EXPECT_EQ(driver_.calls(), std::vector<std::string>{"Start([ ])"});
  EXPECT_EQ(log.count("驱动启动错误, bad"), 1);
}

// Liveness by answers: a quiet platform that answers pings keeps its connection; one whose link goes
// silent (no FIN, no RST) is dropped within two quiet times and dialled again.
TEST_F(RunLoopTest, ALinkThatStopsAnsweringIsDroppedAndDialledAgain) {
  // The proxy sits between loop and gateway, so the test can swallow traffic silently or cut
  // connections.
  testsupport::LinkProxy link(gateway_.Port());
  Lines& log = capture(*app_.GetLogger());
  driver::RunLoop::Timing timing = fastTiming();
  timing.controlQuiet = 400ms;
  launch(timing, link.port());
  ASSERT_TRUE(wait_until([&] { return gateway_.Connected(); }, 3s));
  // Three pongs (two bytes each) come back over a quiet connection, which stays.
  const auto down = link.BytesDown();
  ASSERT_TRUE(wait_until([&] { return link.BytesDown() >= down + 6; }, 5s));
  EXPECT_EQ(gateway_.Sessions(), 1);
  EXPECT_EQ(log.count("读数据错误: "), 0) << log.text();

  link.SetBlackHole(true);
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return log.count("读数据错误: ") == 1; }, 5s)) << log.text();
  // Two quiet times of 400 ms plus a second of slack for thread scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - silent, 2 * 400ms + 1s);
  // The dial made into the silence is cut; the next one gets through.
  link.SetBlackHole(false);
  // Cutting closes the connections that were stuck in the black hole, including the dial made into
  // it, so the loop dials again through the now open link.
  link.CutAll();
  EXPECT_TRUE(wait_until([&] { return gateway_.Sessions() == 2 && gateway_.Connected(); }, 5s));
}

TEST_F(RunLoopTest, HaltClosesTheConnectionAndDialsNoMore) {
  launch();
  ASSERT_TRUE(wait_until([&] { return gateway_.Connected(); }, 3s));
  // After Halt and Join, the stopped flag is set, the one session ends without a close frame, and
  // the gateway sees no dial after the first.
  loop_->Halt();
  loop_->Join();
  EXPECT_TRUE(stopped_.load());
  ASSERT_TRUE(wait_until([&] { return gateway_.SessionEnds().size() == 1; }, 3s));
  EXPECT_NE(gateway_.SessionEnds()[0], "close frame");
  EXPECT_EQ(gateway_.DialAttempts(), 1);
}

TEST(ControlAddress, CarriesTheConnectionInformationHexEncoded) {
  driver::Identity id;
  id.driverId = "d1";
  id.driverName = "modbus";
  id.distributed = "";
  id.projectID = "default";
  id.serviceId = "0b1c";
  id.host = "gw";
  id.port = 8080;
  const std::string info = R"({"distributed":"","driverId":"d1","driverName":"modbus","projectId":"default","serviceId":"0b1c"})";
  std::string hex;
  // Builds the expected connInfo: each byte of the JSON becomes two lowercase hex digits, high
  // nibble first. For example '{' (0x7B) becomes "7b". The JSON keys are in alphabetical order.
  for (unsigned char c : info) {
    const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(driver::ControlAddress(id), "ws://gw:8080/driver/ws?connInfo=" + hex + "&format=hex");
  id.host = "::1";
  // An IPv6 host goes in brackets. rfind(prefix, 0) == 0 checks only the prefix, not the encoded
  // information after it.
  EXPECT_EQ(driver::ControlAddress(id).rfind("ws://[::1]:8080/driver/ws?connInfo=", 0), 0u);
  id.tls.enabled = true;  // tls.enabled: the same address over wss
  EXPECT_EQ(driver::ControlAddress(id).rfind("wss://[::1]:8080/driver/ws?connInfo=", 0), 0u);
}

}  // namespace
