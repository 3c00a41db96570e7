#include "services/modbus/modbus_driver.h"

#include "driver/settings.h"
#include "models/decode.h"
#include "diagnostics/metrics.h"
#include "diagnostics/status_board.h"
#include "services/device/config_check.h"
#include "services/modbus/line_opener.h"
#include "services/modbus/poll_job.h"
#include "services/modbus/poll_plan.h"
#include "services/modbus/poll_plan_cache.h"
#include "services/modbus/write_command.h"
#include "utils/data_type.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>

namespace services {

ModbusDriver::ModbusDriver(Options options) : options_(std::move(options)), scheduler_(options_.scheduler) {
  // Proof of the scheduler's progress (timer and pool) for the service watchdog. Progress is judged
  // in real time, so a scheduler on a test's clock has none.
  if (options_.scheduler.clock == nullptr) {
    heartbeat_ = scheduler_.Add("@every 1s", [this] {
      lastBeat_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }).ok();
  }
  scheduler_.Start();
}

bool ModbusDriver::Alive() {
  if (!heartbeat_) return true;
  const auto beat = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastBeat_.load()));
  return std::chrono::steady_clock::now() - beat < options_.stallLimit;
}

ModbusDriver::~ModbusDriver() {
  scheduler_.Stop();
  std::lock_guard lock(mu_);
  if (current_) current_->Cancel();
  watchdog_.reset();
  // Runs on the lines refer to this driver's counts: they end before the members go.
  if (current_) current_->StopLines();
}

utils::Status ModbusDriver::Start(driver::App& app, std::string_view config) {
  auto logger = app.GetLogger();
  logger->info("服务启动");
  auto models = models::DecodeModels(config);
  if (!models) {
    logger->error("解析配置错误,{}", models.error());
    return utils::Err(models.error());
  }
  std::lock_guard lock(mu_);
  if (started_) teardown(&app);
  handler(app, *models);
  return {};
}

utils::Status ModbusDriver::Reload(driver::App& app, std::string_view config) {
  app.GetLogger()->info("服务重启开始");
  {
    std::lock_guard lock(mu_);
    teardown(&app);
  }
  return Start(app, config);
}

utils::Status ModbusDriver::Stop(driver::App&) {
  scheduler_.Stop();
  std::lock_guard lock(mu_);
  if (current_ && started_) {
    current_->Retire();  // a job still posting finishes first
    current_->StopLines();
  }
  return {};
}

utils::Result<json::Any> ModbusDriver::Debug(driver::App&, std::string_view) { return json::Any{}; }

utils::Result<std::string> ModbusDriver::Schema(driver::App&) { return std::string(); }

utils::Result<json::Any> ModbusDriver::Run(driver::App& app, const std::string& nodeId, std::string_view body) {
  auto logger = app.GetLogger();
  logger->debug("资产 [{}] 指令: {}", nodeId, body);
  auto command = models::DecodeCommand(body);
  if (!command) return utils::Err(command.error());

  // Held for the whole command: Start and Reload wait, so the tables and the line stay as found.
  std::lock_guard lock(mu_);
  const models::Device* device = nullptr;
  if (current_) {
    auto it = current_->Devices().find(nodeId);
    if (it != current_->Devices().end()) device = &it->second;
  }
  if (device == nullptr) return utils::Err("未找到相关资产配置");
  for (models::Op& op : command->Ops) {
    auto param = command->Params.find(op.Param);
    if (param != command->Params.end()) op.Value = param->second;
  }
  const bool verify =
      options_.writeVerify ? options_.writeVerify() : driver::GlobalSettings().GetBool("driver.writeVerify");
  if (utils::Status written = writeCommand(app, current_->Pool(), *device, *command, verify); !written) {
    app.LogError(nodeId, "指令执行失败:" + written.error());
    return utils::Err(written.error());
  }
  return json::Any{};
}

ModbusDriver::Stats ModbusDriver::GetStats() const {
  Stats stats;
  {
    std::lock_guard lock(mu_);
    stats.jobs = entryIds_.size();
    stats.connections = current_ ? current_->Pool().Size() : 0;
  }
  stats.watchdogs = watchdogs_.load();
  // The scheduler first: a job it has let go has already counted its run as pending.
  stats.scheduler = scheduler_.GetStats();
  stats.pendingRuns = runs_.pending.load();
  stats.skippedRuns = runs_.skipped.load();
  return stats;
}

namespace {

// The settings file's rs485.* keys: each one given stands in for the member a line's "rs485"
// leaves out.
models::Rs485Options Rs485Defaults(const driver::Settings& settings) {
  models::Rs485Options d;
  auto given = [&](const char* key) { return !settings.GetString(key).empty(); };
  if (given("rs485.enabled")) d.Enabled = settings.GetBool("rs485.enabled");
  d.RtsOnSend = settings.GetString("rs485.rtsOnSend");
  d.RtsAfterSend = settings.GetString("rs485.rtsAfterSend");
  if (given("rs485.delayBeforeSend")) d.DelayBeforeSend = settings.GetInt("rs485.delayBeforeSend");
  if (given("rs485.delayAfterSend")) d.DelayAfterSend = settings.GetInt("rs485.delayAfterSend");
  if (given("rs485.rxDuringTx")) d.RxDuringTx = settings.GetBool("rs485.rxDuringTx");
  return d;
}

}  // namespace

LineDefaults ModbusDriver::lineDefaults() const {
  LineDefaults read;
  if (options_.lineDefaults) {
    read = options_.lineDefaults();
  } else {
    const driver::Settings& settings = driver::GlobalSettings();
    read.Timeout = settings.GetInt("driver.timeout");
    read.Idle = settings.GetInt("driver.idle");
    read.Sleep = settings.GetInt("driver.sleep");
    read.Delay = settings.GetInt("driver.delay");
    read.FrameTrace = settings.GetBool("driver.frameTrace");
    read.AsciiCharTimeout = settings.GetInt("driver.asciiCharTimeout");
    read.Rs485 = Rs485Defaults(settings);
  }
  const LineDefaults builtIn;
  if (read.Timeout <= 0) read.Timeout = builtIn.Timeout;
  if (read.Idle <= 0) read.Idle = builtIn.Idle;
  if (read.Sleep <= 0) read.Sleep = builtIn.Sleep;
  if (read.Delay <= 0) read.Delay = builtIn.Delay;
  return read;
}

HealthSettings ModbusDriver::healthSettings(spdlog::logger& logger) const {
  if (options_.health) return options_.health();
  const driver::Settings& settings = driver::GlobalSettings();
  HealthSettings read;
  read.OfflineAfter = settings.GetInt("driver.offlineAfter");
  read.ProbeMax = std::chrono::seconds(std::clamp<std::int64_t>(settings.GetInt("driver.offlineProbeMax"), 1,
                                                                 10LL * 366 * 24 * 3600));
  // 0 (the default) or less: a probe waits as long as a poll would.
  read.ProbeTimeout = std::chrono::milliseconds(
      std::clamp<std::int64_t>(settings.GetInt("driver.offlineProbeTimeout"), 0, 10LL * 366 * 24 * 3600 * 1000));
  const std::string share = settings.GetString("driver.offlineProbeShare");
  if (const auto percent = ParseProbeShare(share)) {
    read.ProbeShare = *percent;
  } else {
    logger.error("配置项 driver.offlineProbeShare 的值 \"{}\" 无效(应为 1 到 100 的整数百分比),按 {} 处理", share,
                 read.ProbeShare);
  }
  return read;
}

driver::ReportSettings ModbusDriver::reportSettings(spdlog::logger& logger) const {
  if (options_.report) return options_.report();
  driver::ReportSettingsRead read = driver::ReadReportSettings(driver::GlobalSettings());
  for (const std::string& problem : read.problems) logger.error(problem);
  return read.settings;
}

void ModbusDriver::handler(driver::App& app, const std::vector<models::Model>& models) {
  // Each device's tags go into its poll plan as the device is completed, and leave the device
  // record at once: devices with the same tag list share one plan, and the start never holds a
  // copy of the tags per device. The jobs keep what polling needs, the table what commands do.
  // Each device is checked on the way, against the plan it gets (ConfigCheck): what would fail
  // or be lost on every poll is logged once per start, before polling begins.
  std::unordered_map<std::string, std::shared_ptr<const PollPlan>> planOf;  // by device Id
  const LineDefaults defaults = lineDefaults();
  ConfigCheck check(defaults);
  auto logger = app.GetLogger();
  const HealthSettings health = healthSettings(*logger);
  auto start = [&] {
    PollPlanCache plans;
    return std::make_shared<DriverStart>(completeDevices(models, defaults, [&](models::Device& device) {
      auto& tags = device.DeviceConfig.Tags;
      if (tags.empty()) {
        check.Device(device, tags, {});
        planOf.erase(device.Id);  // a later device of the same Id replaces the earlier one
        return;
      }
      auto plan = plans.For(std::move(tags));
      check.Device(device, plan->Tags(), plan->Reads());
      planOf.insert_or_assign(device.Id, std::move(plan));
    }), health.ProbeShare);
  }();
  check.Lines(start->Ports());
  for (const ConfigProblem& problem : check.Problems()) logger->warn("配置检查: {}", describeProblem(problem));
  std::vector<std::shared_ptr<PollJob>> jobs;
  const driver::ReportSettings report = reportSettings(*logger);
  std::unordered_set<const PollPlan*> checked;  // a shared plan's deadbands are reported once
  for (const auto& [id, device] : start->Devices()) {
    const auto plan = planOf.find(id);
    if (plan == planOf.end()) continue;
    if (report.mode == driver::ReportMode::kChange && checked.insert(plan->second.get()).second) {
      for (const std::string& tag : plan->second->InvalidDeadbands()) {
        logger->error("资产 [{}] 数据点 [{}] 的 deadband 无效(应为如 0.5 或 1% 的非负数),按默认值 {} 处理", id, tag,
                      report.deadband.Text());
      }
    }
    const std::string schedule = fmt::format("@every {}s", device.DeviceConfig.Settings.Interval);
    jobs.push_back(
        std::make_shared<PollJob>(app, start, device, schedule, entryCount_, runs_, health, plan->second, report));
  }
  std::vector<std::string> paths;
  paths.reserve(start->Ports().size());
  for (const auto& [path, config] : start->Ports()) paths.push_back(path);
  std::vector<diagnostics::StatusBoard::DeviceEntry> shown;
  shown.reserve(start->Devices().size());
  for (const auto& [id, device] : start->Devices()) {
    diagnostics::StatusBoard::DeviceEntry& entry = shown.emplace_back();
    entry.id = id;
    entry.line = device.DeviceConfig.Settings.DevPath;
    entry.slaveId = static_cast<int>(device.DeviceConfig.Settings.Address & 0xFF);
    // Plotted on the status page: every tag whose type decodes to a number (texts never do).
    if (const auto plan = planOf.find(id); plan != planOf.end()) {
      for (const models::Tag& tag : plan->second->Tags()) {
        const auto type = utils::ParseDataType(tag.DataType);
        if (type && *type != utils::DataType::String && *type != utils::DataType::HEX) entry.trendTags.push_back(tag.ID);
      }
    }
  }
  std::vector<std::string> ids;
  ids.reserve(shown.size());
  for (const auto& entry : shown) ids.push_back(entry.id);
  diagnostics::Metrics::Global().SetCurrent(paths, ids);
  diagnostics::StatusBoard::Global().SetDevices(std::move(shown));
  openLines(*start, paths, [&](const std::string& path, const std::string& error) {
    logger->error("初始化连接 [{}] 错误,{}", path, error);
  });
  current_ = start;
  started_ = true;
  watchdog_ = std::make_unique<ReconnectWatchdog>(app, start, options_.watchdogPeriod, watchdogs_);
  for (auto& job : jobs) readCron(app, std::move(job));
}

void ModbusDriver::readCron(driver::App& app, std::shared_ptr<PollJob> job) {
  const models::Device& device = job->Device();
  const std::string schedule = job->Schedule();
  // The job only decides and posts; the line's worker makes the requests.
  auto id = scheduler_.Add(schedule, [job] { job->Run(); }, {}, [job] { job->Skipped(); });
  if (!id) {
    const std::string text = fmt::format("启动资产 [{}] 定时错误,{}", device.Id, id.error());
    app.GetLogger()->error(text);
    app.LogError(device.Id, text);
    return;
  }
  entryIds_.push_back(*id);
  entryCount_.store(entryIds_.size(), std::memory_order_relaxed);
}

void ModbusDriver::teardown(driver::App* app) {
  for (cron::EntryId id : entryIds_) scheduler_.Remove(id);
  entryIds_.clear();
  entryCount_.store(0, std::memory_order_relaxed);
  if (!current_ || !started_) return;
  started_ = false;
  current_->Cancel();
  watchdog_.reset();
  current_->Retire();
  current_->StopLines();
  auto logger = app != nullptr ? app->GetLogger() : nullptr;
  current_->Pool().CloseAll([](ModbusHandler& handler) { return handler.Close(); },
                            [&](const std::string& path, const std::string& error) {
                              if (logger) logger->error("关闭 [{}] 错误,{}", path, error);
                            });
}

std::unique_ptr<ModbusDriver> NewModbusDriver() { return NewModbusDriver(ModbusDriver::Options{}); }

std::unique_ptr<ModbusDriver> NewModbusDriver(ModbusDriver::Options options) {
  return std::make_unique<ModbusDriver>(std::move(options));
}

}  // namespace services
