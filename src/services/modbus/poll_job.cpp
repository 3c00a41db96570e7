/*
 * Drives one device's scheduled polling and turns its read results into published points and log
 * text. Run gates each due time through running_ and the device's health, asks the line's probe
 * budget for a slot when a probe is due, and hands a PollRun to the line's worker. That run
 * reports back through Answered and RunEnded, and RunEnded clears running_ so the next due time
 * may start. writePoint pairs result tags with their prepared forms by a forward walk, and both
 * plain-text writers share one record layout.
 */
#include "services/modbus/poll_job.h"

#include "diagnostics/metrics.h"
#include "json/plain.h"
#include "models/encode.h"
#include "services/modbus/line_worker.h"
#include "services/modbus/poll_run.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace services {
namespace {

using std::chrono::milliseconds;

// How long a probe of a device on `path` would wait for its answer: the line's time-out, unless
// the setting is below it. Its line's budget may shorten it further (ProbeBudget::Longest).
milliseconds ProbeWaitOf(const HealthSettings& health, const PortTable& ports, const std::string& path) {
  // Capping the port's seconds here keeps the seconds-to-milliseconds conversion from overflowing
  // on a huge configured time-out.
  constexpr std::int64_t kNever = 10LL * 366 * 24 * 3600;  // seconds; beyond: no time-out to speak of
  auto port = ports.find(path);
  const milliseconds line = port != ports.end() && port->second.Timeout > 0
                                ? std::chrono::seconds(std::min(port->second.Timeout, kNever))
                                : milliseconds::zero();
  // Example: a line time-out of 3 s with ProbeTimeout 500 ms gives 500 ms, and with 5 s gives 3 s;
  // with no port entry or a Timeout of 0 or less, any positive ProbeTimeout is taken, else zero.
  if (health.ProbeTimeout > milliseconds::zero() && (line == milliseconds::zero() || health.ProbeTimeout < line)) {
    return health.ProbeTimeout;
  }
  return line;
}

constexpr std::chrono::minutes kSkipWarningEvery{1};

}  // namespace

utils::Status writePoint(driver::App& app, ReadResult result, const PreparedTags& prepared,
                         driver::ReportFilter* report) {
  driver::Point point;
  point.Report = report;
  point.ID = std::move(result.Id);
  point.Fields.reserve(result.Tags.size());
  // The result's tags follow the plan, less the groups that failed: a forward walk finds each.
  std::size_t next = 0;
  for (std::size_t i = 0; i < result.Tags.size(); ++i) {
    const models::Tag& tag = *result.Tags[i];
    driver::Field field;
    std::size_t at = next;
    while (at < prepared.size() && prepared[at].first != tag.ID) ++at;
    if (at < prepared.size()) {
      field.Tag = prepared[at].second;
      next = at + 1;
    } else {
      // A tag with no prepared entry gets a form made on the spot, from a copy whose Value is
      // cleared first.
      models::Tag bare = tag;
      bare.Value = json::Any{};
      field.Tag = driver::PrepareTag(bare);
    }
    field.Value = std::move(result.Values[i]);
    point.Fields.push_back(std::move(field));
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds since the epoch divided by 1,000,000: milliseconds, truncated.
  point.UnixTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000;
  return app.WritePoints(point);
}

namespace {

// {Id:<id> DeviceConfig:{Tags:[...] Commands:[...] Settings:{Model:<model>}}}; `appendTag(out, i)`
// writes the i-th tag.
template <class AppendTag>
void appendPlainResult(json::TextOut out, std::string_view id, std::size_t tagCount, AppendTag&& appendTag,
                       const std::vector<models::Command>& commands, std::string_view model) {
  json::PlainRecord device(out);
  device.text("Id", id);
  json::PlainRecord record(device.name("DeviceConfig"));
  json::TextOut tags = record.name("Tags");
  tags.literal('[');
  for (std::size_t i = 0; i < tagCount; ++i) {
    // One space between tags and none before the first, so an empty list prints as [].
    if (i != 0) tags.literal(' ');
    appendTag(tags, i);
  }
  tags.literal(']');
  models::AppendPlain(record.name("Commands"), commands);
  json::PlainRecord s(record.name("Settings"));
  s.text("Model", model);
  // Records close innermost first (Settings, DeviceConfig, then the outer record), mirroring the
  // order they were opened.
  s.close();
  record.close();
  device.close();
}

}  // namespace

void appendPlainReadResult(json::TextOut out, const ReadResult& result) {
  // A read result has no commands, so one shared empty list serves every call.
  static const std::vector<models::Command> kNoCommands;
  appendPlainResult(
      out, result.Id, result.Tags.size(),
      [&](json::TextOut tag, std::size_t i) { models::AppendPlain(tag, *result.Tags[i], result.Values[i]); },
      kNoCommands, result.Model);
}

void appendPlainReadResult(json::TextOut out, const models::Device& result) {
  const auto& tags = result.DeviceConfig.Tags;
  appendPlainResult(
      out, result.Id, tags.size(), [&](json::TextOut tag, std::size_t i) { models::AppendPlain(tag, tags[i]); },
      result.DeviceConfig.Commands, result.DeviceConfig.Settings.Model);
}

std::string plainReadResult(const ReadResult& result) {
  std::string out;
  appendPlainReadResult(out, result);
  return out;
}

std::string plainReadResult(const models::Device& result) {
  std::string out;
  appendPlainReadResult(out, result);
  return out;
}

void writeResponseMessage(json::TextOut out, std::int64_t area, std::uint16_t offset, std::uint16_t quantity,
                          std::span<const std::uint8_t> response) {
  out.literal("读取资产返回值: area=");
  // 64 bytes cover the longest case: a 20-character int64, two 5-digit uint16 values and 20
  // literal characters make 50.
  char buf[64];
  char* p = std::to_chars(buf, buf + sizeof buf, area).ptr;
  for (const char c : std::string_view(",offset=")) *p++ = c;
  p = std::to_chars(p, buf + sizeof buf, offset).ptr;
  for (const char c : std::string_view(",quantity=")) *p++ = c;
  p = std::to_chars(p, buf + sizeof buf, quantity).ptr;
  *p++ = ':';
  *p++ = ' ';
  out.literal(std::string_view(buf, static_cast<std::size_t>(p - buf)));
  json::append_plain(out, response);
}

void writeReadResultMessage(json::TextOut out, const ReadResult& result) {
  out.literal("读取数据,返回值: ");
  appendPlainReadResult(out, result);
}

void writeReadResultMessage(json::TextOut out, const models::Device& result) {
  out.literal("读取数据,返回值: ");
  appendPlainReadResult(out, result);
}

// The initialisers read start_, device_ and plan_, which are declared, and so set, before the
// members that use them; the report filter gets the plan's deadbands through a pointer that shares
// ownership of the whole plan, or null when no tag has one.
PollJob::PollJob(driver::App& app, std::shared_ptr<DriverStart> start, const models::Device& device,
                 std::string schedule, const std::atomic<std::size_t>& entryCount, RunCounts& runs,
                 const HealthSettings& health, std::shared_ptr<const PollPlan> plan,
                 const driver::ReportSettings& report)
    : app_(app),
      start_(std::move(start)),
      device_(device),
      schedule_(std::move(schedule)),
      entryCount_(entryCount),
      runs_(runs),
      plan_(std::move(plan)),
      line_counters_(diagnostics::Metrics::Global().Line(device_.DeviceConfig.Settings.DevPath)),
      device_counters_(diagnostics::Metrics::Global().Device(device_.Id)),
      probe_wait_(ProbeWaitOf(health, start_->Ports(), device_.DeviceConfig.Settings.DevPath)),
      offline_after_(health.OfflineAfter),
      health_(health, std::chrono::seconds(device_.DeviceConfig.Settings.Interval)),
      report_(report.mode == driver::ReportMode::kChange
                  ? std::make_unique<driver::ReportFilter>(
                        report, plan_->Deadbands().empty()
                                    ? nullptr
                                    : std::shared_ptr<const driver::TagDeadbands>(plan_, &plan_->Deadbands()))
                  : nullptr) {}

void PollJob::Run() {
  // The lease is held to the end of Run, so the start stays up while the run is being posted.
  DriverStart::Lease lease = start_->Acquire();
  if (!lease) return;  // the start is being torn down
  // Only one caller gets false from the exchange; every return below that posts nothing stores
  // false again, and a posted run clears it through RunEnded.
  if (running_.exchange(true)) {
    // A probe lets its neighbours go first and may wait out a long time-out: no run is missed
    // meanwhile, and the pause before the next probe starts when it ends.
    if (!probing_.load()) Skipped();
    return;
  }
  const DeviceHealth::Due due = health_.OnDue();
  if (due == DeviceHealth::Due::kWait) {
    running_.store(false);
    return;
  }
  const bool probe = due == DeviceHealth::Due::kProbe;
  auto logger = app_.GetLogger();
  const std::string& id = device_.Id;
  const std::string& path = device_.DeviceConfig.Settings.DevPath;
  ConnectionPool::HandlerPtr handler = start_->Pool().Get(path);
  LineWorker* line = start_->Line(path);
  std::optional<ProbeGrant> grant;
  if (probe && handler && line != nullptr) {
    // The line's share of probing decides when the probe goes: until it allows, the probe stays
    // due and is asked for again at the next due time.
    auto ticket = line->Probes().Grant(std::chrono::steady_clock::now(), probe_wait_);
    if (!ticket) {
      running_.store(false);
      return;
    }
    health_.ProbeGranted();
    grant = ProbeGrant{&line->Probes(), *ticket};
  }
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("资产 [{}] 读取数据,{},{},{}", id, path, schedule_, entryCount_.load(std::memory_order_relaxed));
  }
  // A probe ticket is only taken when both exist, so no ticket is held when this branch returns.
  if (!handler || line == nullptr) {
    logger->error("资产 [{}] 未找到连接: {}", id, path);
    device_counters_.SetLastError(fmt::format("资产 [{}] 未找到连接: {}", id, path));
    running_.store(false);
    return;
  }
  device_counters_.AddPoll();
  // Counted before posting; RunEnded takes it back when the run ends, including a run the line
  // refuses.
  runs_.pending.fetch_add(1);
  // Set before Post, so a Run overlapping this one sees whether it is a probe.
  probing_.store(probe);
  // A run the line refuses (its start is being torn down) ends here, through its destructor.
  line->Post(std::make_unique<PollRun>(shared_from_this(), std::move(handler), grant));
}

void PollJob::Answered(std::size_t group) { probe_group_.store(group, std::memory_order_relaxed); }

std::size_t PollJob::ProbeGroup() const {
  const std::size_t group = probe_group_.load(std::memory_order_relaxed);
  // A stored index beyond the plan falls back to the first group: group 7 with 5 reads gives 0.
  return group < plan_->Reads().size() ? group : 0;
}

std::chrono::seconds PollJob::Interval() const {
  // An Interval of 0 or less becomes one second.
  return std::chrono::seconds(std::max<std::int64_t>(1, device_.DeviceConfig.Settings.Interval));
}

void PollJob::RunEnded() {
  probing_.store(false);
  running_.store(false);
  // pending is decremented last, after running_ has let the next due time through.
  runs_.pending.fetch_sub(1);
}

void PollJob::Skipped() {
  device_counters_.AddSkippedRun();
  runs_.skipped.fetch_add(1);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Both values are in steady-clock ticks; a skip less than a minute after the last warning
  // returns without logging, and the first skip always warns since last is 0.
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSkipWarningEvery).count();
  auto last = last_skip_warning_.load(std::memory_order_relaxed);
  do {
    if (last != 0 && now - last < every) return;
  } while (!last_skip_warning_.compare_exchange_weak(last, now, std::memory_order_relaxed));
  app_.GetLogger()->warn("资产 [{}] 上一次读取尚未结束,跳过本次读取(累计跳过{}次)", device_.Id,
                         device_counters_.SkippedRuns());
}

}  // namespace services
