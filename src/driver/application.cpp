#include "driver/application.h"

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/broker_link.h"
#include "driver/log_record.h"
#include "driver/payload.h"
#include "driver/report_filter.h"
#include "driver/settings.h"
#include "logger/logger.h"
#include "spool/forwarder.h"
#include "spool/store.h"
#include "diagnostics/metrics.h"
#include "diagnostics/status_board.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace driver {

app::app(Identity identity, std::shared_ptr<spdlog::logger> logger, std::unique_ptr<mqtt::Mqtt> mqtt,
         std::unique_ptr<rabbit::Amqp> rabbit, std::unique_ptr<api::Client> api, std::unique_ptr<spool::Store> spool)
    : identity_(std::move(identity)),
      logger_(std::move(logger)),
      mqtt_(std::move(mqtt)),
      rabbit_(std::move(rabbit)),
      api_(std::move(api)),
      spool_(std::move(spool)),
      link_(mqtt_ || rabbit_ ? std::make_unique<BrokerLink>(mqtt_.get(), rabbit_.get(), identity_.mqttQos) : nullptr),
      forwarder_(link_ ? std::make_unique<spool::Forwarder>(spool_.get(), *link_) : nullptr) {
  auto& board = diagnostics::StatusBoard::Global();
  if (mqtt_) {
    mqttLink_ = board.AddLink(
        "mqtt", [m = mqtt_.get()] { return m->IsConnected() ? diagnostics::LinkState::kUp : diagnostics::LinkState::kDown; },
        [m = mqtt_.get()] { return m->Node(); });
  }
  if (rabbit_) {
    amqpLink_ = board.AddLink("amqp", [r = rabbit_.get()] {
      switch (r->ConnectionState()) {
        case rabbit::Amqp::State::kConnected: return diagnostics::LinkState::kUp;
        case rabbit::Amqp::State::kReconnecting: return diagnostics::LinkState::kReconnecting;
        case rabbit::Amqp::State::kClosed: break;
      }
      return diagnostics::LinkState::kDown;
    }, [r = rabbit_.get()] { return r->Node(); });
  }
  if (spool_ && forwarder_) {
    // Counters the spool keeps anyway: nothing is added to the path of a point.
    spoolState_ = board.SetSpool([s = spool_.get(), f = forwarder_.get()] {
      const diagnostics::SpoolCounters& c = s->counters();
      diagnostics::SpoolState state;
      state.queued = c.HeldPoints();
      state.bytes = c.HeldBytes();
      state.spooled = c.Spooled();
      state.replayed = c.Replayed();
      state.dropped = c.Dropped();
      state.refused = c.Refused();
      state.state = !s->Available()      ? "unavailable"
                    : state.queued == 0    ? "idle"
                    : f->ReplayFailing()   ? "waiting"
                                           : "replaying";
      return state;
    });
  }
}

app::app(Identity identity, std::shared_ptr<spdlog::logger> logger, std::unique_ptr<mqtt::Mqtt> mqtt,
         std::unique_ptr<rabbit::Amqp> rabbit, std::unique_ptr<api::Client> api)
    : app(std::move(identity), std::move(logger), std::move(mqtt), std::move(rabbit), std::move(api), nullptr) {}

app::~app() { StopSpool(); }

void app::StopSpool() {
  if (forwarder_) forwarder_->Stop();
  if (!spool_) return;
  if (auto s = spool_->Flush(); !s) logger_->error("写入缓存错误,{}", s.error());
}

api::Client& app::ApiClient() { return *api_; }

std::shared_ptr<spdlog::logger> app::GetLogger() { return logger_; }

namespace {

// The status page's view of a poll's shaped values, in a buffer of the calling thread that is
// reused poll after poll.
std::span<const diagnostics::StatusBoard::ReadValue> ReadValues(const std::vector<ShapedField>& fields) {
  thread_local std::vector<diagnostics::StatusBoard::ReadValue> values;
  values.clear();
  for (const ShapedField& f : fields) {
    diagnostics::StatusBoard::ReadValue& v = values.emplace_back();
    v.tag = f.id;
    std::visit([&v](const auto& x) { v.value = x; }, f.value);
  }
  return values;
}

}  // namespace

utils::Status app::WritePoints(const Point& point) {
  // A point the uplink dropped (no spool, or its outbox full) may have carried a change: report in
  // full again rather than leave the platform without it until the heartbeat.
  if (point.Report != nullptr && forwarder_) point.Report->NoteLostPoints(forwarder_->Lost());
  PointPayload payload = WritePayload(point);
  for (const auto& warning : payload.warnings) logger_->warn(warning);
  if (payload.error) return utils::Err(*payload.error);
  if (logger_->should_log(spdlog::level::debug) && !payload.heldBack) logger_->debug("保存数据,{}", payload.json);
  const bool amqp = identity_.sendMethod == "rabbit";
  std::string target = (amqp ? "data." : "data/") + identity_.projectID + (amqp ? "." : "/") + point.ID;
  // A device id that makes no valid topic: refused at once, never kept for a replay that cannot succeed.
  if (!amqp) {
    if (auto valid = mqtt::CheckTopicName(target); !valid) return valid;
  }
  auto& board = diagnostics::StatusBoard::Global();
  // Under report by exception the status page shows what was read, published or not.
  const bool reported = point.Report != nullptr;
  if (reported) board.PointRead(point.ID, point.UnixTime, ReadValues(payload.read));
  if (payload.heldBack) return {};
  const auto send = [&]() -> utils::Status {
    if (!forwarder_) return utils::Err("MQTT error [-3]: Disconnected");
    // Without a spool nothing can keep a point while the link is down: say so at once.
    if (!spool_ && !link_->Up()) {
      return utils::Err(amqp ? "打开Channel错误,no AMQP connection" : "MQTT error [-3]: Disconnected");
    }
    // Taken for delivery (now or from the spool): shown as the device's last values, unless report
    // by exception showed what was read already.
    if (reported) {
      board.CountPublished();
    } else {
      board.PointPublished(point.ID, point.UnixTime, payload.json, payload.numbers);
    }
    return forwarder_->Send(point.ID, std::move(target), std::move(payload.json), point.UnixTime);
  };
  utils::Status sent = send();
  // Values whose publish failed (even if the spool kept them) are not taken as known: the next poll
  // reports in full rather than risk a change the platform never sees.
  if (!sent && reported) point.Report->Forget();
  return sent;
}

void app::BeginPublishBatch() {
  if (forwarder_) forwarder_->BeginBatch();
}

void app::EndPublishBatch() {
  if (forwarder_) forwarder_->EndBatch();
}

void app::send(const std::string& topic, const std::string& payload) {
  // Handed to the uplink like the points: a poll never waits for the broker.
  if (forwarder_ && mqtt_) forwarder_->SendRecord(topic, payload);
}

namespace {

// One record buffer per thread, reused: the poll's records cost no allocation once it has grown.
std::string& RecordBuffer() {
  thread_local std::string record;
  record.clear();
  return record;
}

}  // namespace

bool app::publishes(PlatformLevel level) const { return level >= identity_.platformLevel; }

void app::logRecord(PlatformLevel level, const std::string& topic, const std::string* uid, const json::Any& msg) {
  if (!publishes(level)) return;
  // Platform log records are best effort: a record without JSON form or a failed publish is dropped.
  try {
    std::string& record = RecordBuffer();
    if (AppendLogRecord(record, msg, uid, std::time(nullptr))) send(topic, record);
  } catch (...) {
  }
}

void app::LogDebugText(const std::string& uid, TextMessage message) {
  // Below the platform's level the message is never written: a poll's records cost nothing then.
  if (!publishes(PlatformLevel::kDebug)) return;
  try {
    std::string& record = RecordBuffer();
    AppendTextLogRecord(record, message, &uid, std::time(nullptr));
    send("logs/debug/" + uid, record);
  } catch (...) {
  }
}

void app::LogDebug(const std::string& uid, const json::Any& msg) {
  logRecord(PlatformLevel::kDebug, "logs/debug/" + uid, &uid, msg);
}
void app::LogInfo(const std::string& uid, const json::Any& msg) {
  logRecord(PlatformLevel::kInfo, "logs/info/" + uid, &uid, msg);
}
void app::LogWarn(const std::string& uid, const json::Any& msg) {
  logRecord(PlatformLevel::kWarn, "logs/warn/" + uid, &uid, msg);
}
void app::LogError(const std::string& uid, const json::Any& msg) {
  logRecord(PlatformLevel::kError, "logs/error/" + uid, &uid, msg);
}
// A record of no level: published unless the platform's level is off.
void app::Log(const std::string& topic, const json::Any& msg) {
  logRecord(PlatformLevel::kError, "logs/" + topic, nullptr, msg);
}

namespace {

// The liveness and reconnect settings; a value that is not positive keeps the default.
mqtt::Timing ReadMqttTiming(const Settings& settings) {
  mqtt::Timing t;
  const auto read = [&](std::string_view key, auto& into) {
    using Duration = std::remove_reference_t<decltype(into)>;
    if (const std::int64_t v = settings.GetInt(key); v > 0) into = Duration(v);
  };
  read("mqtt.keepAlive", t.keepAlive);
  read("mqtt.pingIdle", t.pingIdle);
  read("mqtt.pingTimeout", t.pingTimeout);
  read("mqtt.tcpUserTimeout", t.tcpUserTimeout);
  read("mqtt.reconnectLongest", t.reconnectLongest);
  t.reconnectFirst = std::min(t.reconnectFirst, t.reconnectLongest);
  return t;
}

// The nodes of `<prefix>.host` (a list), on `<prefix>.port` unless an entry names its own.
utils::Result<std::vector<utils::HostPort>> ReadNodes(const Settings& settings, const std::string& prefix) {
  auto nodes = utils::ParseHostList(settings.GetString(prefix + ".host"), static_cast<int>(settings.GetInt(prefix + ".port")));
  if (!nodes) return utils::Err("配置项 " + prefix + ".host 的" + nodes.error());
  return nodes;
}

[[noreturn]] void fatal(const std::string& text) {
  logger::Process().critical("{}", text);
  logger::Process().flush();
  std::exit(1);
}

}  // namespace

utils::Result<std::unique_ptr<app>> NewApp() {
  const Settings& settings = GlobalSettings();
  auto identity = ReadIdentity(settings);
  if (!identity) return utils::Err(identity.error());
  auto logger = logger::NewLogger(identity->logLevel);
  logger::Process().info("项目ID: {}", identity->projectID);
  PlatformLevelRead platformLevel = ReadPlatformLevel(settings);
  if (platformLevel.problem) logger->error(*platformLevel.problem);
  identity->platformLevel = platformLevel.level;

  // Broker lists are checked before anything is dialled: a bad entry stops the start.
  auto mqttNodes = ReadNodes(settings, "mqtt");
  if (!mqttNodes) return mqttNodes.failure();
  utils::Result<std::vector<utils::HostPort>> rabbitNodes = std::vector<utils::HostPort>{};
  if (identity->sendMethod == "rabbit") rabbitNodes = ReadNodes(settings, "rabbit");
  if (!rabbitNodes) return rabbitNodes.failure();

  auto mqtt = mqtt::NewMqtt(std::move(*mqttNodes), settings.GetString("mqtt.username"),
                            settings.GetString("mqtt.password"), ReadMqttTiming(settings),
                            ReadTlsOptions(settings, "mqtt"));
  if (!mqtt) fatal("连接mqtt错误, " + mqtt.error());

  const std::string ak = settings.GetString("credentials.ak");
  const std::string sk = settings.GetString("credentials.sk");
  std::unique_ptr<rabbit::Amqp> amqp;
  if (identity->sendMethod == "rabbit") {
    auto r = rabbit::NewAmqp(std::move(*rabbitNodes), ak, sk, "/", {},
                             ReadTlsOptions(settings, "rabbit"));
    if (!r) fatal("连接rabbit错误, " + r.error());
    amqp = std::move(*r);
  }

  auto api = api::NewClient(identity->tls.enabled ? "https" : "http", identity->host, identity->port, ak, sk,
                            identity->tls);
  std::unique_ptr<spool::Store> store;
  if (const std::int64_t maxBytes = settings.GetInt("buffer.maxBytes"); maxBytes > 0) {
    spool::Store::Options options;
    options.dir = settings.GetString("buffer.dir");
    options.maxBytes = static_cast<std::uint64_t>(maxBytes);
    options.counters = &diagnostics::Metrics::Global().Spool();
    options.onDropped = [log = logger](std::uint64_t n) { log->warn("缓存已满,丢弃最早的{}条数据", n); };
    auto opened = spool::Store::Open(std::move(options));
    if (opened) {
      store = std::move(*opened);
    } else {
      logger->error("打开缓存错误,{}", opened.error());
    }
  }
  return std::make_unique<app>(std::move(*identity), std::move(logger), std::move(*mqtt), std::move(amqp),
                               std::move(api), std::move(store));
}

}  // namespace driver
