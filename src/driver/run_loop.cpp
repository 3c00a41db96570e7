/*
 * Runs the control channel and the start-up configuration. connectionTask dials until it succeeds,
 * publishes each connection through Shared so Halt can close it, and hands it to readLoop.
 * readLoop reads requests one at a time, has serve call the driver, and writes the reply; any read
 * or write error drops the connection and dialling starts again. initialConfigTask waits for the
 * first connection, fetches the configuration and starts the driver unless a start or reload
 * request set reloadFlag_ first. BusyMark stamps each task's entry into a call for BusyFor, and
 * pause lets Halt cut every wait short through the stop flag.
 */
#include "driver/run_loop.h"

#include "conn/websocket/conn.h"
#include "driver/control_request.h"
#include "json/writer.h"
#include "logger/logger.h"

#include <spdlog/logger.h>

#include <exception>

namespace driver {

namespace {

// Driver operations are the driver's code: an exception escaping one is answered like an error
// instead of ending the process.
template <class F>
auto guarded(F f) -> decltype(f()) {
  // f must return a Result or Status that can be built from utils::Err, so an exception becomes
  // that type's error.
  try {
    return f();
  } catch (const std::exception& e) {
    return utils::Err(e.what());
  } catch (...) {
    return utils::Err("unknown exception");
  }
}

// Marks a task as inside a call for as long as it lives.
class BusyMark {
 public:
  // The stored tick count doubles as the busy flag: 0 means outside a call.
  explicit BusyMark(std::atomic<std::chrono::steady_clock::rep>& since) : since_(since) {
    since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  ~BusyMark() { since_.store(0); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::atomic<std::chrono::steady_clock::rep>& since_;
};

// Two lower-case digits per byte, high nibble first: byte 0x4A gives "4a".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

std::string ControlAddress(const Identity& id) {
  std::string info;
  json::Writer w(info);
  w.begin_object();
  w.key("distributed");
  w.string(id.distributed);
  w.key("driverId");
  w.string(id.driverId);
  w.key("driverName");
  w.string(id.driverName);
  w.key("projectId");
  w.string(id.projectID);
  w.key("serviceId");
  w.string(id.serviceId);
  w.end_object();
  // Only an IPv6 literal contains ':', so it is bracketed to keep it apart from the port.
  const std::string host = id.host.find(':') != std::string::npos ? "[" + id.host + "]" : id.host;
  return (id.tls.enabled ? "wss://" : "ws://") + host + ":" + std::to_string(id.port) + "/driver/ws?connInfo=" + hex(info) + "&format=hex";
}

RunLoop::RunLoop(App& app, Driver& driver, std::string url, FetchConfig fetchConfig, Shared shared, Timing timing,
                 tls::Options tlsOptions)
    : app_(app),
      driver_(driver),
      url_(std::move(url)),
      tls_(std::move(tlsOptions)),
      fetchConfig_(std::move(fetchConfig)),
      shared_(shared),
      timing_(timing) {
  controlLink_ = diagnostics::StatusBoard::Global().AddLink("control", [this] {
    return controlUp_.load() ? diagnostics::LinkState::kUp : diagnostics::LinkState::kDown;
  });
}

RunLoop::~RunLoop() {
  // Halt first, so that Join cannot wait on a task still dialling, reading or pausing.
  Halt();
  Join();
}

void RunLoop::Launch() {
  connection_ = std::thread([this] { connectionTask(); });
  initialConfig_ = std::thread([this] {
    initialConfigTask();
    initialConfigEnded_.store(true);
  });
}

void RunLoop::Halt() {
  {
    // stopped is set under pauseMutex_ so a pause that has just checked its predicate cannot miss
    // the notify that follows.
    std::lock_guard lock(pauseMutex_);
    shared_.stopped.store(true);
  }
  pauseWake_.notify_all();
  std::shared_ptr<websocket::Conn> ws;
  {
    std::lock_guard lock(shared_.wsMutex);
    ws = shared_.ws;
  }
  // The connection is copied under wsMutex but closed outside it, so Close never runs with the
  // mutex held.
  if (ws) ws->Close();  // wakes a pending read
}

void RunLoop::Join() {
  if (connection_.joinable()) connection_.join();
  if (initialConfig_.joinable()) initialConfig_.join();
}

bool RunLoop::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(pauseMutex_);
  return !pauseWake_.wait_for(lock, d, [this] { return shared_.stopped.load(); });
}

void RunLoop::setWs(std::shared_ptr<websocket::Conn> conn) {
  std::lock_guard lock(shared_.wsMutex);
  shared_.ws = std::move(conn);
}

void RunLoop::connectionTask() {
  for (;;) {
    int timeConnect = 0;
    // The failure count and the pause restart with each outer pass, so after a dropped connection
    // short pauses come first again.
    auto timeOut = timing_.dialPause;
    std::shared_ptr<websocket::Conn> conn;
    while (!conn) {
      if (shared_.stopped.load()) return;
      auto dialled = websocket::DialWS(url_, tls_);
      if (dialled) conn = std::move(*dialled);
      // A failed dial stores null too, so Shared never points at a connection already given up.
      setWs(conn);
      if (conn) break;
      ++timeConnect;
      logger::Process().error("尝试重新连接WebSocket第 {} 次失败,{}", timeConnect, dialled.error());
      // Example with shortPauses 5: failures 1 to 5 wait dialPause, the 6th and every later one
      // waits dialPauseLong.
      if (timeConnect > timing_.shortPauses) timeOut = timing_.dialPauseLong;
      if (observeDialPause_) observeDialPause_(timeOut);
      if (!pause(timeOut)) return;
    }
    // A halt between the dial and the store above found no connection to close.
    if (shared_.stopped.load()) {
      conn->Close();
      return;
    }
    conn->KeepAlive(timing_.controlQuiet);
    // Set after the first connection and never cleared; initialConfigTask waits on it.
    wsConnected_.store(true);
    controlUp_.store(true);
    readLoop(*conn);
    controlUp_.store(false);
    conn->Close();  // given up: free it before dialling again
  }
}

void RunLoop::readLoop(websocket::Conn& conn) {
  auto log = app_.GetLogger();
  for (;;) {
    ControlRequest request;
    // Any read failure ends the connection, including the one Close from Halt causes.
    if (utils::Status s = conn.ReadJSON(request, ControlRequestReader()); !s) {
      log->warn("读数据错误: {}", s.error());
      return;
    }
    auto reply = serve(request);
    // A reply that could not be built is handled like a failed write and drops the connection.
    utils::Status s = reply ? conn.WriteMessage(websocket::TextMessage, *reply) : utils::Status(utils::Err(reply.error()));
    if (!s) {
      log->warn("写数据错误, {}", s.error());
      return;
    }
  }
}

std::chrono::steady_clock::duration RunLoop::BusyFor() const {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{0};
  for (const auto* since : {&connectionBusySince_, &configBusySince_}) {
    const auto began = since->load();
    // The stored ticks are turned back into a time point to measure how long the call has run.
    if (began != 0) longest = std::max(longest, now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began)));
  }
  return longest;
}

utils::Result<std::string> RunLoop::serve(const ControlRequest& request) {
  // The mark covers the whole request, including the configuration fetch of a start or reload.
  const BusyMark busy(connectionBusySince_);
  const std::string& id = request.RequestId;
  // Every failure is answered with status 400 and a message, on the live connection.
  auto failed = [&id](const std::string& message) { return ReplyMessageJson(id, 400, message); };
  // A result JSON cannot carry fails the reply, like a failed write.
  auto succeeded = [&id](const json::Any& result) { return ReplyJson(id, 200, result); };

  const std::string& action = request.Action;
  if (action == "run") {
    ControlCommand command;
    utils::Status decoded = ControlCommandReader().read(request.Data, command);
    auto text = decoded ? NormalizedCommandJson(command.Command) : utils::Result<std::string>(utils::Err(decoded.error()));
    if (!text) return failed("指令转换错误," + text.error());
    auto result = guarded([&] { return driver_.Run(app_, command.NodeId, *text); });
    if (!result) return failed(result.error());
    // A null result gets a fixed success message instead of a result body.
    if (json::is_null(*result)) return ReplyMessageJson(id, 200, "指令写入成功");
    return succeeded(*result);
  }
  if (action == "debug") {
    if (request.Data.kind() != json::Node::Kind::String) return failed("数据非字符串");
    auto result = guarded([&] { return driver_.Debug(app_, request.Data.as_string()); });
    if (!result) return failed(result.error());
    return succeeded(*result);
  }
  if (action == "start" || action == "reload") {
    // Set before the fetch, so even a failed start or reload keeps initialConfigTask from starting
    // the driver.
    reloadFlag_.store(true);
    auto config = guarded([&] { return fetchConfig_(); });
    if (!config) return failed("查询配置错误," + config.error());
    const bool start = action == "start";
    utils::Status s = guarded([&]() -> utils::Status {
      return start ? driver_.Start(app_, *config) : driver_.Reload(app_, *config);
    });
    if (!s) return failed(s.error());
    return ReplyMessageJson(id, 200, start ? "驱动启动成功" : "驱动重启成功");
  }
  if (action == "schema") {
    auto schema = guarded([&] { return driver_.Schema(app_); });
    if (!schema) return failed(schema.error());
    return succeeded(json::Any(*schema));
  }
  return failed("未找到执行动作");
}

void RunLoop::initialConfigTask() {
  auto log = app_.GetLogger();
  for (;;) {
    // Polls until the first connection; a halt during any pause ends the task.
    while (!wsConnected_.load()) {
      if (!pause(timing_.connectedPoll)) return;
    }
    if (shared_.stopped.load()) return;
    // The mark covers only the fetch; it ends with the lambda, before the logging and the retry
    // pause.
    auto config = [&] {
      const BusyMark busy(configBusySince_);
      return guarded([&] { return fetchConfig_(); });
    }();
    if (!config) {
      log->error("查询配置错误, {}", config.error());
      if (!pause(timing_.configRetry)) return;
      continue;
    }
    // An empty list is retried after configRetry unless a start or reload has arrived meanwhile.
    if (*config == "[]") {
      if (reloadFlag_.load()) return;
      log->warn("查询配置为空");
      if (!pause(timing_.configRetry)) return;
      continue;
    }
    // Checked again after the fetch, because a request may have arrived while it ran.
    if (reloadFlag_.load()) return;  // a control request has started or reloaded the driver
    const BusyMark busy(configBusySince_);
    utils::Status s = guarded([&] { return driver_.Start(app_, *config); });
    if (!s) log->warn("驱动启动错误, {}", s.error());
    // One start attempt only: a failure is logged, not retried.
    return;
  }
}

}  // namespace driver
