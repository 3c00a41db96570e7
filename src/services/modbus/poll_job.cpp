#include "services/modbus/poll_job.h"

#include "diagnostics/metrics.h"
#include "json/plain.h"
#include "models/encode.h"
#include "services/device/decode.h"
#include "services/device/read_plan.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

namespace services {
namespace {

void countRequest(const PollCounters& counters, std::chrono::nanoseconds latency, bool failed) {
  for (diagnostics::Counters* c : {counters.line, counters.device}) {
    if (c == nullptr) continue;
    c->SetLastLatency(latency);
    if (failed) c->AddFailedRequest();
  }
  if (counters.line != nullptr) counters.line->AddPoll();
}

}  // namespace

PreparedTags prepareTags(const models::Device& device) {
  PreparedTags prepared;
  for (const models::Tag& tag : device.DeviceConfig.Tags) prepared[tag.ID] = driver::PrepareTag(tag);
  return prepared;
}

models::Device read(driver::App& app, ModbusHandler& handler, const models::Device& device,
                    const PollCounters& counters, const DriverStart* start) {
  auto logger = app.GetLogger();
  const std::string& id = device.Id;
  const auto slave = static_cast<std::uint8_t>(device.DeviceConfig.Settings.Address & 0xFF);
  models::Device result;
  for (ReadGroup& group : tagsTrim(device)) {
    if (start != nullptr && start->Retired()) break;
    const auto offset = static_cast<std::uint16_t>(group.Start);
    const auto quantity = static_cast<std::uint16_t>(group.Quantity);
    const auto began = std::chrono::steady_clock::now();
    auto response = handler.Read(slave, group.Area, offset, quantity);
    countRequest(counters, std::chrono::steady_clock::now() - began, !response);
    if (!response) {
      logger->error("读取资产 [{}] 失败:area={},offset={},quantity={}:{}", id, group.Area, offset, quantity,
                    response.error());
      app.LogError(id, fmt::format("读取失败:area={},offset={},quantity={}:{}", group.Area, offset, quantity,
                                   response.error()));
      continue;
    }
    const std::string bytes = json::plain(*response);
    if (logger->should_log(spdlog::level::debug)) logger->debug("读取资产 [{}] 返回值: {}", id, bytes);
    app.LogDebug(id, fmt::format("读取资产返回值: area={},offset={},quantity={}: {}", group.Area, offset,
                                 quantity, bytes));
    auto tags = resultsConvert(std::move(group.Tags), *response);
    if (!tags) {
      logger->error("读取资产 [{}] 结果转换失败: {}", id, tags.error());
      app.LogError(id, "读取结果转换失败: " + tags.error());
      continue;
    }
    auto& into = result.DeviceConfig.Tags;
    into.insert(into.end(), std::make_move_iterator(tags->begin()), std::make_move_iterator(tags->end()));
    result.Id = id;
    result.DeviceConfig.Settings.Model = device.DeviceConfig.Settings.Model;
  }
  return result;
}

utils::Status writePoint(driver::App& app, models::Device result, const PreparedTags& prepared) {
  driver::Point point;
  point.ID = std::move(result.Id);
  point.Fields.reserve(result.DeviceConfig.Tags.size());
  for (models::Tag& tag : result.DeviceConfig.Tags) {
    driver::Field field;
    auto it = prepared.find(tag.ID);
    if (it != prepared.end()) {
      field.Tag = it->second;
    } else {
      json::Any value = std::exchange(tag.Value, json::Any{});
      field.Tag = driver::PrepareTag(tag);
      tag.Value = std::move(value);
    }
    field.Value = std::move(tag.Value);
    point.Fields.push_back(std::move(field));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  point.UnixTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000;
  return app.WritePoints(point);
}

std::string plainReadResult(const models::Device& result) {
  std::string out;
  json::PlainRecord device(out);
  device.text("Id", result.Id);
  std::string& config = device.name("DeviceConfig");
  json::PlainRecord record(config);
  std::string& tags = record.name("Tags");
  tags += '[';
  for (std::size_t i = 0; i < result.DeviceConfig.Tags.size(); ++i) {
    if (i != 0) tags += ' ';
    models::AppendPlain(tags, result.DeviceConfig.Tags[i]);
  }
  tags += ']';
  models::AppendPlain(record.name("Commands"), result.DeviceConfig.Commands);
  std::string& settings = record.name("Settings");
  json::PlainRecord s(settings);
  s.text("Model", result.DeviceConfig.Settings.Model);
  s.close();
  record.close();
  device.close();
  return out;
}

PollJob::PollJob(driver::App& app, std::shared_ptr<DriverStart> start, const models::Device& device,
                 std::string schedule, const std::atomic<std::size_t>& entryCount)
    : app_(app),
      start_(std::move(start)),
      device_(device),
      schedule_(std::move(schedule)),
      entryCount_(entryCount),
      prepared_(prepareTags(device_)),
      counters_{&diagnostics::Metrics::Global().Line(device_.DeviceConfig.Settings.DevPath),
                &diagnostics::Metrics::Global().Device(device_.Id)} {}

void PollJob::Run() {
  DriverStart::Lease lease = start_->Acquire();
  if (!lease) return;  // the start is being torn down
  auto logger = app_.GetLogger();
  const std::string& id = device_.Id;
  const std::string& path = device_.DeviceConfig.Settings.DevPath;
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("资产 [{}] 读取数据,{},{},{}", id, path, schedule_, entryCount_.load(std::memory_order_relaxed));
  }
  ConnectionPool::HandlerPtr handler = start_->Pool().Get(path);
  if (!handler) {
    logger->error("资产 [{}] 未找到连接: {}", id, path);
    return;
  }
  counters_.device->AddPoll();
  models::Device result = read(app_, *handler, device_, counters_, start_.get());
  if (start_->Retired()) return;  // cut short by a teardown: a partial point is not published
  const std::string shown = plainReadResult(result);
  if (logger->should_log(spdlog::level::debug)) logger->debug("资产 [{}] 读取数据,返回值: {}", id, shown);
  app_.LogDebug(id, "读取数据,返回值: " + shown);
  if (utils::Status written = writePoint(app_, std::move(result), prepared_); !written) {
    const std::string text = fmt::format("写资产 [{}] 数据错误,{}", id, written.error());
    logger->error(text);
    app_.LogError(id, text);
    counters_.device->AddPublishError();
    counters_.line->AddPublishError();
  }
}

}  // namespace services
