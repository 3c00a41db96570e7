#include "services/modbus/poll_run.h"

#include "json/plain.h"
#include "services/device/decode.h"
#include "services/modbus/poll_job.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace services {

PollRun::PollRun(std::shared_ptr<PollJob> job, std::shared_ptr<ModbusHandler> handler, std::optional<ProbeGrant> probe)
    : job_(std::move(job)),
      handler_(std::move(handler)),
      grant_(probe),
      probe_(probe.has_value()),
      posted_(std::chrono::steady_clock::now()),
      yield_until_(posted_ + job_->Interval()),
      first_(probe_ ? job_->ProbeGroup() : 0) {
  // One tag of the plan per prepared form: the result's full size, allocated once.
  result_.Tags.reserve(job_->Prepared().size());
  result_.Values.reserve(job_->Prepared().size());
}

PollRun::~PollRun() {
  if (grant_ && !probed_ && grant_->budget != nullptr) grant_->budget->Release(grant_->ticket);
  job_->RunEnded();
}

driver::App& PollRun::App() { return job_->App(); }

std::size_t PollRun::groupAt(std::size_t step) const {
  if (step == 0) return first_;
  return step <= first_ ? step - 1 : step;
}

std::optional<ReadStep> PollRun::Next() const {
  const auto& plan = job_->Plan();
  if (stopped_ || step_ >= plan.size()) return std::nullopt;
  const ReadGroup& group = plan[groupAt(step_)];
  ReadStep step;
  step.SlaveId = static_cast<std::uint8_t>(job_->Device().DeviceConfig.Settings.Address & 0xFF);
  step.Area = group.Area;
  step.Offset = static_cast<std::uint16_t>(group.Start);
  step.Quantity = static_cast<std::uint16_t>(group.Quantity);
  if (probe_ && step_ == 0) step.Timeout = grant_->ticket.wait;
  return step;
}

void PollRun::OnResponse(const utils::Result<ModbusHandler::Bytes>& response, std::chrono::nanoseconds took) {
  driver::App& app = job_->App();
  auto logger = app.GetLogger();
  const std::string& id = job_->Device().Id;
  const bool probing = probe_ && step_ == 0;
  const std::size_t index = groupAt(step_++);
  const ReadGroup& group = job_->Plan()[index];
  const auto offset = static_cast<std::uint16_t>(group.Start);
  const auto quantity = static_cast<std::uint16_t>(group.Quantity);

  diagnostics::Counters& line = job_->LineCounters();
  diagnostics::Counters& device = job_->DeviceCounters();
  const auto end = std::chrono::steady_clock::now();
  for (diagnostics::Counters* c : {&line, &device}) {
    c->SetLastLatency(took);
    c->ObserveRequest(took, end);
  }
  line.AddPoll();
  if (probing) {
    probed_ = true;
    line.ObserveProbe(took, end);
    if (grant_->budget != nullptr) {
      grant_->budget->Ran(grant_->ticket, end - std::chrono::duration_cast<ProbeBudget::Clock::duration>(took), end);
    }
  }

  // A Modbus exception is an answer: the device is there, only the request was refused. A request
  // refused here, before the bus, tells nothing of the device and leaves its health alone.
  const Evidence evidence = response ? Evidence::kAnswered : EvidenceOf(response.failure());
  if (evidence == Evidence::kAnswered) answered_ = true;
  DeviceHealth::Change change = DeviceHealth::Change::kNone;
  if (evidence != Evidence::kNone) {
    change = job_->Health().OnRequest(evidence == Evidence::kAnswered);
    if (!response && response.failure().kind == utils::ErrorKind::kPort) job_->Health().ProbeAtNextDue();
    device.SetHealth(job_->Health().State());
  }

  if (!response) {
    line.AddFailure(response.failure());
    device.AddFailure(response.failure());
    device.SetLastError(response.error());
    logger->error("读取资产 [{}] 失败:area={},offset={},quantity={}:{}", id, group.Area, offset, quantity,
                  response.error());
    app.LogError(id, fmt::format("读取失败:area={},offset={},quantity={}:{}", group.Area, offset, quantity,
                                 response.error()));
  }
  if (change == DeviceHealth::Change::kWentOffline) {
    // The rest of the run would cost the line a time-out per request: the device gets probes now.
    stopped_ = true;
    // Whatever it says when it is back is news: its first point then is full.
    if (driver::ReportFilter* report = job_->Report()) report->Forget();
    const std::string text =
        fmt::format("连续{}次请求失败,转为离线,最后错误:{}", job_->OfflineAfter(), response.error());
    logger->warn("资产 [{}] {}", id, text);
    app.LogWarn(id, text);
  } else if (change == DeviceHealth::Change::kCameBack) {
    logger->info("资产 [{}] 探测成功,恢复在线", id);
    app.LogInfo(id, std::string("探测成功,恢复在线"));
  }
  if (!response) {
    if (probe_ && !answered_) stopped_ = true;  // still silent: wait for the next probe
    return;
  }

  job_->Answered(index);
  if (logger->should_log(spdlog::level::debug)) logger->debug("读取资产 [{}] 返回值: {}", id, json::plain(*response));
  app.LogDebugText(id, [&](json::TextOut out) { writeResponseMessage(out, group.Area, offset, quantity, *response); });
  // The values go straight into the result; its tags are the plan's own, not copies.
  if (auto decoded = decodeValues(group.Tags, *response, result_.Values); !decoded) {
    logger->error("读取资产 [{}] 结果转换失败: {}", id, decoded.error());
    const std::string text = "读取结果转换失败: " + decoded.error();
    app.LogError(id, text);
    job_->DeviceCounters().SetLastError(text);
    return;
  }
  result_.Tags.insert(result_.Tags.end(), group.Tags.begin(), group.Tags.end());
  if (index == first_ && first_ != 0) probe_tags_ = group.Tags.size();
  if (index < first_) before_tags_ += group.Tags.size();
  result_.Id = id;
  result_.Model = job_->Device().DeviceConfig.Settings.Model;
}

void PollRun::Finish() {
  if (probe_ && !answered_) return;  // an unanswered probe is no poll: nothing to publish
  if (probe_tags_ != 0 && before_tags_ != 0) {
    // The probe's tags came first; the tags of the groups before it in the plan go ahead of them.
    const auto ahead = static_cast<std::ptrdiff_t>(probe_tags_);
    const auto end = static_cast<std::ptrdiff_t>(probe_tags_ + before_tags_);
    std::rotate(result_.Tags.begin(), result_.Tags.begin() + ahead, result_.Tags.begin() + end);
    std::rotate(result_.Values.begin(), result_.Values.begin() + ahead, result_.Values.begin() + end);
  }
  driver::App& app = job_->App();
  auto logger = app.GetLogger();
  const std::string& id = job_->Device().Id;
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("资产 [{}] 读取数据,返回值: {}", id, plainReadResult(result_));
  }
  app.LogDebugText(id, [&](json::TextOut out) { writeReadResultMessage(out, result_); });
  const bool anyRead = !result_.Id.empty();
  driver::ReportFilter* report = job_->Report();
  if (utils::Status written = writePoint(app, std::move(result_), job_->Prepared(), report); !written) {
    const std::string text = fmt::format("写资产 [{}] 数据错误,{}", id, written.error());
    logger->error(text);
    app.LogError(id, text);
    // When nothing was read, the read's own error stays the device's last error.
    if (anyRead) job_->DeviceCounters().SetLastError(text);
    job_->DeviceCounters().AddPublishError();
    job_->LineCounters().AddPublishError();
  } else if (report && report->HeldBack()) {
    job_->DeviceCounters().AddSuppressedPoint();
  }
}

}  // namespace services
