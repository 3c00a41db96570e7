/*
 * Fills each device of each model in from that model and derives one connection config per serial
 * path. completeDevices walks the models and their devices in order and passes each one through
 * completeDevice. completeDevice copies the device and fills its empty settings, tags, commands
 * and serial options from the model. The first device on a path fixes that path's ConnConfig
 * through lineConfigOf. The optional callback sees each device before it is moved into the table
 * keyed by Id. tagsMerge builds the tag list when the device does not set OverWrite.
 */
#include "services/device/completion.h"

#include "json/any.h"
#include "services/device/saturating.h"
#include "utils/type_to_qua.h"

namespace services {
namespace {

// Only zero counts as unset, so a negative value survives: own 0, model 0 and fallback 5 give 5,
// while own -2 stays -2.
void fillInt(std::int64_t& own, std::int64_t model, std::int64_t fallback) {
  if (own == 0) own = model;
  if (own == 0) own = fallback;
}

void fillAny(json::Any& own, const json::Any& model) {
  if (json::is_null(own)) own = model;
}

// Example: positiveOr(0, 10) and positiveOr(-3, 10) both give 10.
std::int64_t positiveOr(std::int64_t v, std::int64_t fallback) { return v > 0 ? v : fallback; }

// Each RS-485 member the device leaves out comes from the model.
void completeRs485(models::Rs485Options& own, const models::Rs485Options& model) {
  // A false bool or a zero delay counts as left out and takes the model's value.
  if (!own.Enabled) own.Enabled = model.Enabled;
  if (own.RtsOnSend.empty()) own.RtsOnSend = model.RtsOnSend;
  if (own.RtsAfterSend.empty()) own.RtsAfterSend = model.RtsAfterSend;
  if (!own.DelayBeforeSend) own.DelayBeforeSend = model.DelayBeforeSend;
  if (!own.DelayAfterSend) own.DelayAfterSend = model.DelayAfterSend;
  if (!own.RxDuringTx) own.RxDuringTx = model.RxDuringTx;
}

void completeOptions(models::Options& own, const models::Options& model) {
  fillInt(own.BaudRate, model.BaudRate, 0);
  fillInt(own.DataBits, model.DataBits, 0);
  fillInt(own.StopBits, model.StopBits, 0);
  if (own.Parity.empty()) own.Parity = model.Parity;
  if (!own.Rtscts) own.Rtscts = model.Rtscts;
  if (own.Mode.empty()) own.Mode = model.Mode;
  completeRs485(own.Rs485, model.Rs485);
}

// Works on a copy, so the model's device list stays untouched; Model is always overwritten with
// the model's Id.
models::Device completeDevice(const models::Model& model, const models::Device& original) {
  models::Device device = original;
  models::DeviceConfig& cfg = device.DeviceConfig;
  models::Settings& s = cfg.Settings;
  const models::DeviceConfig& modelCfg = model.DeviceConfig;
  const models::Settings& m = modelCfg.Settings;

  if (s.DevPath.empty()) s.DevPath = m.DevPath;
  fillInt(s.Interval, m.Interval, 5);
  fillInt(s.Timeout, m.Timeout, 10);
  fillInt(s.Idle, m.Idle, 30);
  fillInt(s.Sleep, m.Sleep, 1);
  fillInt(s.Address, m.Address, 0);
  s.Model = model.Id;

  // Without OverWrite the two lists are merged by ID; with it the device's own list stands unless
  // it is empty.
  if (!s.OverWrite) {
    cfg.Tags = tagsMerge(modelCfg.Tags, cfg.Tags);
  } else if (cfg.Tags.empty()) {
    cfg.Tags = modelCfg.Tags;
  }
  // A deep copy: each device lowers and rewrites its own operations.
  if (cfg.Commands.empty()) cfg.Commands = modelCfg.Commands;

  for (auto& tag : cfg.Tags) {
    // Length 0 means unset and is derived from the data type; this runs after the merge, so model
    // tags added by tagsMerge get it too.
    if (tag.Length == 0) tag.Length = utils::TypeToQua(tag.DataType);
    // Lowering also runs on the merged list, so model tags added by tagsMerge are lowered as well.
    if (m.AutoAddr) tag.Offset = satSub(tag.Offset, 1);
  }
  // Only the model decides automatic addressing.
  s.AutoAddr = m.AutoAddr;
  if (s.AutoAddr) {
    for (auto& command : cfg.Commands) {
      for (auto& op : command.Ops) op.Offset = satSub(op.Offset, 1);
    }
  }
  completeOptions(s.Options, m.Options);
  return device;
}

}  // namespace

CompletedDevices completeDevices(const std::vector<models::Model>& models, const LineDefaults& defaults,
                                 const std::function<void(models::Device&)>& taking) {
  CompletedDevices out;
  for (const auto& model : models) {
    for (const auto& original : model.Devices) {
      models::Device device = completeDevice(model, original);
      const models::Settings& s = device.DeviceConfig.Settings;
      // Only the first device naming a path sets its line; later devices on that path are ignored
      // here even when their settings differ.
      if (!out.Ports.contains(s.DevPath)) out.Ports.emplace(s.DevPath, lineConfigOf(s, defaults));
      // Runs before the move into the table, so the callback still sees the whole device.
      if (taking) taking(device);
      // The Id is copied out first so the key does not depend on the order in which the call's
      // arguments read and move the device.
      const std::string id = device.Id;
      // A later device with the same Id replaces the earlier one.
      out.Devices.insert_or_assign(id, std::move(device));
    }
  }
  return out;
}

ConnConfig lineConfigOf(const models::Settings& s, const LineDefaults& d) {
  ConnConfig line;
  line.Address = s.DevPath;
  line.Options = s.Options;
  // Each of these four values falls back twice: the device's value if above 0, else the default's
  // if above 0, else the built-in. For example, Timeout 0 with a default of -1 gives 10.
  line.Timeout = positiveOr(s.Timeout, positiveOr(d.Timeout, 10));
  line.Idle = positiveOr(s.Idle, positiveOr(d.Idle, 30));
  line.Sleep = positiveOr(s.Sleep, positiveOr(d.Sleep, 1));
  line.Delay = positiveOr(s.Delay, positiveOr(d.Delay, 1));
  line.FrameTrace = d.FrameTrace;
  // Taken from the defaults only; no device setting overrides it.
  line.AsciiCharTimeout = positiveOr(d.AsciiCharTimeout, 1000);
  line.Rs485Defaults = d.Rs485;
  return line;
}

std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& modelTags,
                                   const std::vector<models::Tag>& deviceTags) {
  std::vector<models::Tag> merged;
  std::unordered_map<std::string, std::size_t> byId;
  merged.reserve(deviceTags.size() + modelTags.size());
  // An ID repeated among the device tags keeps its first position but takes the later tag's
  // contents.
  for (const auto& tag : deviceTags) {
    const auto [it, added] = byId.try_emplace(tag.ID, merged.size());
    if (added) {
      merged.push_back(tag);
    } else {
      merged[it->second] = tag;
    }
  }
  // Model tags with a new ID are appended after all device tags; a known ID only fills the null
  // Fixed, Mod, TagValue, Range and Deadband of the tag already there. Example: device tags a, b,
  // a again and model tags b, c give the second a, then b with its gaps filled from the model's b,
  // then c.
  for (const auto& tag : modelTags) {
    const auto [it, added] = byId.try_emplace(tag.ID, merged.size());
    if (added) {
      merged.push_back(tag);
      continue;
    }
    models::Tag& known = merged[it->second];
    fillAny(known.Fixed, tag.Fixed);
    fillAny(known.Mod, tag.Mod);
    fillAny(known.TagValue, tag.TagValue);
    fillAny(known.Range, tag.Range);
    fillAny(known.Deadband, tag.Deadband);
  }
  return merged;
}

}  // namespace services
