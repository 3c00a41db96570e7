#include "driver/application.h"

#include "api/client.h"
#include "conn/mqtt/mqtt.h"
#include "conn/rabbit/amqp.h"
#include "driver/log_record.h"
#include "driver/payload.h"
#include "driver/settings.h"
#include "logger/logger.h"

#include <spdlog/logger.h>

#include <cstdlib>
#include <ctime>

namespace driver {

app::app(Identity identity, std::shared_ptr<spdlog::logger> logger, std::unique_ptr<mqtt::Mqtt> mqtt,
         std::unique_ptr<rabbit::Amqp> rabbit, std::unique_ptr<api::Client> api)
    : identity_(std::move(identity)),
      logger_(std::move(logger)),
      mqtt_(std::move(mqtt)),
      rabbit_(std::move(rabbit)),
      api_(std::move(api)) {}

app::~app() = default;

api::Client& app::ApiClient() { return *api_; }

std::shared_ptr<spdlog::logger> app::GetLogger() { return logger_; }

utils::Status app::WritePoints(const Point& point) {
  const PointPayload payload = WritePayload(point);
  for (const auto& warning : payload.warnings) logger_->warn(warning);
  if (payload.error) return utils::Err(*payload.error);
  if (logger_->should_log(spdlog::level::debug)) logger_->debug("保存数据,{}", payload.json);
  if (identity_.sendMethod == "rabbit") {
    if (!rabbit_) return utils::Err("打开Channel错误,no AMQP connection");
    return rabbit_->Send("data", "data." + identity_.projectID + "." + point.ID, payload.json);
  }
  return mqtt_->Send("data/" + identity_.projectID + "/" + point.ID, payload.json);
}

utils::Status app::send(const std::string& topic, const std::string& payload) {
  try {
    auto token = mqtt_->Publish(topic, 0, false, payload);
    // Bounded: a hung broker must not keep the device's poll job forever.
    if (!token->wait_for(mqtt_->timing().publish)) return utils::Err("publish not completed within the time limit");
  } catch (const std::exception& e) {
    return utils::Err(e.what());
  }
  return {};
}

void app::logRecord(const std::string& topic, const std::string* uid, const json::Any& msg) {
  // Platform log records are best effort: a record without JSON form or a failed publish is dropped.
  try {
    auto record = WriteLogRecord(msg, uid, std::time(nullptr));
    if (record) (void)send(topic, *record);
  } catch (...) {
  }
}

void app::LogDebug(const std::string& uid, const json::Any& msg) { logRecord("logs/debug/" + uid, &uid, msg); }
void app::LogInfo(const std::string& uid, const json::Any& msg) { logRecord("logs/info/" + uid, &uid, msg); }
void app::LogWarn(const std::string& uid, const json::Any& msg) { logRecord("logs/warn/" + uid, &uid, msg); }
void app::LogError(const std::string& uid, const json::Any& msg) { logRecord("logs/error/" + uid, &uid, msg); }
void app::Log(const std::string& topic, const json::Any& msg) { logRecord("logs/" + topic, nullptr, msg); }

namespace {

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

  auto mqtt = mqtt::NewMqtt(settings.GetString("mqtt.host"), settings.GetInt("mqtt.port"),
                            settings.GetString("mqtt.username"), settings.GetString("mqtt.password"));
  if (!mqtt) fatal("连接mqtt错误, " + mqtt.error());

  const std::string ak = settings.GetString("credentials.ak");
  const std::string sk = settings.GetString("credentials.sk");
  std::unique_ptr<rabbit::Amqp> amqp;
  if (identity->sendMethod == "rabbit") {
    auto r = rabbit::NewAmqp(settings.GetString("rabbit.host"), settings.GetInt("rabbit.port"), ak, sk, "/");
    if (!r) fatal("连接rabbit错误, " + r.error());
    amqp = std::move(*r);
  }

  auto api = api::NewClient("http", identity->host, identity->port, ak, sk);
  return std::make_unique<app>(std::move(*identity), std::move(logger), std::move(*mqtt), std::move(amqp),
                               std::move(api));
}

}  // namespace driver
