/*
 * Gathers the problems a configuration would cause at run time, first per device and then per
 * line. Run completes the models and, through completion's callback, plans each device's reads and
 * passes the device to Device. Device records the device's place in document order and its line,
 * then checks its settings, each tag's area, type, range and decoding, overlapping tags and each
 * planned request. Lines then checks each line's address, serial settings, differing device
 * settings and slave addresses. All problems except line problems go through add, which folds a
 * fault repeated on devices of one model into one entry; latest_ and the sequence numbers let
 * Lines and Plan ignore devices replaced by a later one of the same Id.
 */
#include "services/device/config_check.h"

#include "rtu/frame.h"
#include "rtu/line_address.h"
#include "rtu/serial_port.h"
#include "services/client/line_options.h"
#include "services/device/decode.h"
#include "utils/data_type.h"

#include <algorithm>
#include <tuple>

namespace services {
namespace {

bool isBitArea(std::int64_t area) { return area == models::kAreaCoil || area == models::kAreaDiscreteInput; }

// Relies on the four area constants being consecutive, from coil to input register.
bool knownArea(std::int64_t area) { return area >= models::kAreaCoil && area <= models::kAreaInputRegister; }

// Callers pass only areas that knownArea accepts, so the default stands for input register.
const char* areaText(std::int64_t area) {
  switch (area) {
    case models::kAreaCoil: return "线圈";
    case models::kAreaDiscreteInput: return "离散输入";
    case models::kAreaHoldingRegister: return "保持寄存器";
    default: return "输入寄存器";
  }
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  // Comma-separated with no leading separator: a, b, c gives "a,b,c".
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

// Whether two lines would be opened alike: what the first device on a line decides for all.
bool sameLineSettings(const ConnConfig& a, const ConnConfig& b) {
  // Compared after LineOptions, so raw options that LineOptions turns into the same values count
  // as equal; FrameTrace, AsciiCharTimeout and Rs485Defaults are not compared.
  const models::Options x = LineOptions(a.Options);
  const models::Options y = LineOptions(b.Options);
  return x.BaudRate == y.BaudRate && x.DataBits == y.DataBits && x.StopBits == y.StopBits && x.Parity == y.Parity &&
         x.Rtscts == y.Rtscts && a.Timeout == b.Timeout && a.Idle == b.Idle && a.Sleep == b.Sleep &&
         a.Delay == b.Delay;
}

// A setting below its least value: which one, what completion made of it.
struct Bounded {
  const char* name;
  std::int64_t value;
  // Values below this are reported; Delay allows 0, while the others need at least 1.
  std::int64_t least;
  const char* outcome;
};

}  // namespace

std::string describeProblem(const ConfigProblem& p) {
  std::string out;
  // A problem with neither device nor model is a line's own and starts with the line; otherwise
  // the line is not shown. Example: model m, device d, two other devices and tag t give 型号 [m] 资产
  // [d](同型号另有2台) 点 [t]: text.
  if (p.Device.empty() && p.Model.empty()) out = "线路 [" + p.Line + "]";  // a line's own problem
  if (!p.Model.empty()) out += (out.empty() ? "" : " ") + std::string("型号 [") + p.Model + "]";
  if (!p.Device.empty()) {
    out += (out.empty() ? "" : " ") + std::string("资产 [") + p.Device + "]";
    if (p.OtherDevices > 0) out += "(同型号另有" + std::to_string(p.OtherDevices) + "台)";
  }
  if (!p.Tag.empty()) out += " 点 [" + p.Tag + "]";
  return out + ": " + p.Text;
}

void ConfigCheck::add(const models::Device& device, std::string tag, std::string text) {
  const std::string& model = device.DeviceConfig.Settings.Model;
  // One entry for the same fault of a model's tag on each of its devices.
  auto key = std::make_tuple(model, tag, text);
  // Device-level problems have an empty tag, so an identical text on several devices of one model
  // also folds into one entry.
  if (auto it = shared_.find(key); it != shared_.end()) {
    ConfigProblem& first = problems_[it->second];
    // The same device hitting the same key again gets its own entry, and the emplace below then
    // leaves the map pointing at the first one.
    if (first.Device != device.Id) {
      ++first.OtherDevices;
      return;
    }
  }
  shared_.emplace(std::move(key), problems_.size());
  problems_.push_back({"", model, device.Id, std::move(tag), std::move(text), 0});
}

void ConfigCheck::Device(const models::Device& device, const std::vector<models::Tag>& tags,
                         std::span<const ReadGroup> reads) {
  // seq is this call's place in document order; Lines and Plan use it to tell the last device of
  // an Id from the ones it replaced.
  const std::size_t seq = seen_++;
  const models::Settings& s = device.DeviceConfig.Settings;
  // Checked before latest_ is updated, so the message can name the model of the device being
  // replaced.
  if (auto it = latest_.find(device.Id); it != latest_.end()) {
    add(device, "", "资产id重复,替换型号 [" + it->second.first + "] 中先出现的同名资产");
  }
  latest_[device.Id] = {s.Model, seq};
  // Every device is recorded on its line, replaced ones too; Lines skips those by comparing Seq
  // with latest_.
  lines_[s.DevPath].push_back({seq, device.Id, s.Model, s.Address, lineConfigOf(s, defaults_)});

  const Bounded bounded[] = {
      {"采集周期(interval)", s.Interval, 1, "定时无法启动,该资产不会被采集"},
      {"超时时间(timeout)", s.Timeout, 1, "线路使用默认值"},
      {"空闲时间(idle)", s.Idle, 1, "线路使用默认值"},
      {"间隔(sleep)", s.Sleep, 1, "线路使用默认值"},
      {"延迟(delay)", s.Delay, 0, "线路使用默认值"},
  };
  for (const Bounded& b : bounded) {
    // Example: an interval of 0 is below 1 and is reported with the outcome that the device is
    // never polled.
    if (b.value < b.least) add(device, "", std::string(b.name) + " " + std::to_string(b.value) + " 无效," + b.outcome);
  }
  if (tags.empty()) add(device, "", "没有点位,不会被采集");
  tagProblems(device, tags);
  overlaps(device, tags);

  std::vector<PlannedRead> planned;
  for (const ReadGroup& g : reads) {
    std::vector<std::string> ids;
    ids.reserve(g.Tags.size());
    for (const models::Tag* t : g.Tags) ids.push_back(t->ID);
    // Reads of an unknown area, or outside the address space, are reported per tag above.
    const bool sendable = knownArea(g.Area) && g.Start >= 0 && g.Start <= 0xFFFF && g.Quantity <= 0xFFFF;
    // Quantity is bounded only from above here. A group failing this test gets no request check
    // but still enters the plan. The request carries the low 8 bits of the slave address, so 300
    // goes out as 44.
    if (sendable) {
      // The request as the poll makes it: the area's number is its read function's.
      const auto request = rtu::MakeRequest(static_cast<std::uint8_t>(s.Address & 0xFF),
                                            static_cast<std::uint8_t>(g.Area), static_cast<std::uint16_t>(g.Start),
                                            static_cast<std::uint16_t>(g.Quantity));
      if (auto refused = rtu::CheckRequest(request); !refused) {
        add(device, joined(ids),
            std::string("读取请求") + areaText(g.Area) + " " + std::to_string(g.Start) + "起" +
                std::to_string(g.Quantity) + "个,每次都会被拒绝: " + refused.error());
      }
    }
    if (keepPlan_) planned.push_back({g.Area, g.Start, g.Quantity, std::move(ids)});
  }
  if (keepPlan_) {
    // planSeq_ grows in step with plan_ so that Plan can drop the entries of replaced devices.
    plan_.push_back({device.Id, s.Model, s.DevPath, s.Address, s.Interval, std::move(planned)});
    planSeq_.push_back(seq);
  }
}

void ConfigCheck::tagProblems(const models::Device& device, const std::vector<models::Tag>& tags) {
  std::vector<std::uint8_t> zeros;
  std::vector<json::Any> values;
  // Each tag gets at most one problem: the first failing check ends its turn, so later checks may
  // assume the area, type and length are valid.
  for (const models::Tag& tag : tags) {
    if (!knownArea(tag.Area)) {
      add(device, tag.ID,
          "区域" + std::to_string(tag.Area) +
              "不对应任何功能码(1线圈,2离散输入,3保持寄存器,4输入寄存器),该点所在的读取请求每次都会失败");
      continue;
    }
    if (!utils::ParseDataType(tag.DataType)) {
      add(device, tag.ID, "未知数据类型\"" + tag.DataType + "\",该点所在的读取请求每次都无法解码");
      continue;
    }
    if (tag.Length < 1) {
      add(device, tag.ID, "长度" + std::to_string(tag.Length) + "无效");
      continue;
    }
    // Written as Length > 0x10000 - Offset so the two are never added; offset 65530 with length 10
    // fails, since only 6 addresses remain.
    if (tag.Offset < 0 || tag.Offset > 0xFFFF || tag.Length > 0x10000 - tag.Offset) {
      add(device, tag.ID,
          "地址" + std::to_string(tag.Offset) + "起" + std::to_string(tag.Length) + "个超出0-65535" +
              (device.DeviceConfig.Settings.AutoAddr ? "(自动化地址已减一)" : ""));
      continue;
    }
    // The tag decoded as the poll decodes it, from a response of exactly its own length: what
    // fails here fails on every poll, whatever the device answers.
    const bool bits = isBitArea(tag.Area);
    // Bit areas pack 8 per byte, rounded up, and registers take 2 bytes each: length 10 needs 2
    // bytes as coils and 20 as registers.
    const std::size_t size = bits ? (static_cast<std::size_t>(tag.Length) + 7) / 8 : 2 * static_cast<std::size_t>(tag.Length);
    zeros.assign(size, 0);
    values.clear();
    // Decoding the tag alone makes its own offset the group's first, so it reads from byte 0 of
    // the zero buffer.
    const models::Tag* one[] = {&tag};
    auto decoded = decodeValues(one, zeros, values);
    if (decoded) continue;
    const std::string unit = std::to_string(tag.Length) + (bits ? "位" : "个寄存器");
    // With an index, the failure is blamed on the bit position; without one, on the type not
    // fitting the length.
    if (tag.Index) {
      add(device, tag.ID, "位下标" + std::to_string(*tag.Index) + "超出点位的" + unit + ": " + decoded.error());
    } else {
      add(device, tag.ID, "数据类型" + tag.DataType + "放不进" + unit + ": " + decoded.error());
    }
  }
}

void ConfigCheck::overlaps(const models::Device& device, const std::vector<models::Tag>& tags) {
  // Whole-value tags must not share an address of one area; bit tags (with an index) may lie in a
  // register another tag reads whole (a status word and its flags), but not twice on one bit.
  std::vector<const models::Tag*> whole;
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>, const models::Tag*> bitsSeen;
  for (const models::Tag& tag : tags) {
    // Tags already reported for an unknown area or a bad length are left out here.
    if (!knownArea(tag.Area) || tag.Length < 1) continue;
    if (tag.Index) {
      // Two bit tags clash only when area, offset, length and index all match.
      auto [it, added] = bitsSeen.try_emplace({tag.Area, tag.Offset, tag.Length, *tag.Index}, &tag);
      if (!added) {
        add(device, tag.ID, "与点 [" + it->second->ID + "] 读取同一位(" + areaText(tag.Area) + " " +
                                std::to_string(tag.Offset) + " 位" + std::to_string(*tag.Index) + ")");
      }
      continue;
    }
    whole.push_back(&tag);
  }
  // The sort is stable, so tags at the same start keep document order and the later one is
  // reported.
  std::stable_sort(whole.begin(), whole.end(), [](const models::Tag* a, const models::Tag* b) {
    return std::tie(a->Area, a->Offset) < std::tie(b->Area, b->Offset);
  });
  const models::Tag* reach = nullptr;  // the tag of the open area reaching furthest so far
  for (const models::Tag* tag : whole) {
    // Each tag is compared only with the one reaching furthest so far in its area. Example: a
    // reach at 10 with length 4 covers 10-13; a tag at 12 with length 4 gives last = min(14, 16) -
    // 1 = 13 and is reported as 12-13.
    if (reach != nullptr && reach->Area == tag->Area && tag->Offset <= reach->Offset + reach->Length - 1) {
      const std::int64_t last = std::min(reach->Offset + reach->Length, tag->Offset + tag->Length) - 1;
      add(device, tag->ID,
          "与点 [" + reach->ID + "] 地址重叠(" + areaText(tag->Area) + " " + std::to_string(tag->Offset) +
              (last > tag->Offset ? "-" + std::to_string(last) : "") + ")");
    }
    // reach moves on in a new area or when this tag ends further out, so a short tag inside a long
    // one does not shorten the reach.
    if (reach == nullptr || reach->Area != tag->Area ||
        tag->Offset + tag->Length > reach->Offset + reach->Length) {
      reach = tag;
    }
  }
}

void ConfigCheck::Lines(const PortTable& ports) {
  if (keepPlan_) ports_ = ports;
  // lines_ is a sorted map, so lines come in path order, not in document order.
  for (const auto& [path, onLine] : lines_) {
    auto port = ports.find(path);
    // Paths absent from the port table get no line checks.
    if (port == ports.end()) continue;
    const ConnConfig& line = port->second;
    // Line problems bypass add, so they are neither folded nor counted and carry only the line.
    ConfigProblem lineProblem{path, "", "", "", "", 0};
    const auto address = rtu::ParseLineAddress(path);
    if (path.empty()) {
      lineProblem.Text = "没有配置串口(devPath),线路无法打开";
    } else if (!address) {
      lineProblem.Text = "线路地址无效,线路无法打开: " + address.error();
    } else if (!address->IsTcp()) {
      if (auto serial = rtu::CheckSerialConfig(SerialConfigOf(LineOptions(line.Options))); !serial) {
        lineProblem.Text = "串口设置无效,线路无法打开: " + serial.error();
      }
    }
    if (!lineProblem.Text.empty()) problems_.push_back(std::move(lineProblem));
    const bool tcp = address && address->IsTcp();

    std::map<std::int64_t, const OnLine*> bySlave;
    const OnLine* first = nullptr;
    for (const OnLine& d : onLine) {
      const auto latest = latest_.find(d.Device);
      if (latest == latest_.end() || latest->second.second != d.Seq) continue;  // replaced by a later one
      // add reads only Id and Model, so a record holding those two is enough to report against the
      // device.
      models::Device named;
      named.Id = d.Device;
      named.DeviceConfig.Settings.Model = d.Model;
      if (first == nullptr) {
        first = &d;
      } else if (!sameLineSettings(d.Settings, line)) {
        add(named, "", "线路 [" + path + "] 的设置与首个资产 [" + first->Device + "] 不同,以首个资产的为准");
      }
      // Example: 300 lies outside 0-255 and is reported with its low 8 bits, 44.
      if (d.Address < 0 || d.Address > 255) {
        add(named, "", "从站地址" + std::to_string(d.Address) + "超出0-255,只发送低8位(" +
                           std::to_string(d.Address & 0xFF) + ")");
      } else if (!tcp && (d.Address == 0 || d.Address > 247)) {
        add(named, "", "从站地址" + std::to_string(d.Address) + "不在1-247之间" +
                           (d.Address == 0 ? "(0是广播地址,从站不应答)" : ""));
      }
      // Keyed by the low 8 bits actually sent, so addresses 300 and 44 clash on one line.
      auto [it, added] = bySlave.try_emplace(d.Address & 0xFF, &d);
      if (!added) {
        add(named, "", "与资产 [" + it->second->Device + "] 在线路 [" + path + "] 上使用同一从站地址" +
                           std::to_string(d.Address & 0xFF));
      }
    }
  }
}

std::vector<ConfigProblem> ConfigCheck::Problems() const { return problems_; }

// Keeps only the entries whose seq is still the latest for their Id, in the order Device was
// called.
std::vector<PlannedDevice> ConfigCheck::Plan() const {
  std::vector<PlannedDevice> out;
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    const auto latest = latest_.find(plan_[i].Id);
    if (latest != latest_.end() && latest->second.second == planSeq_[i]) out.push_back(plan_[i]);
  }
  return out;
}

ConfigCheck ConfigCheck::Run(const std::vector<models::Model>& models, const LineDefaults& defaults, bool keepPlan) {
  // The callback runs for each completed device before completion moves it into its table; it
  // plans reads with tagsTrim over the device's tags and checks the device. Lines runs only
  // afterwards, because it relies on latest_ holding every device's final seq.
  ConfigCheck check(defaults, keepPlan);
  const CompletedDevices done = completeDevices(models, defaults, [&](models::Device& device) {
    const auto reads = tagsTrim(device.DeviceConfig.Tags);
    check.Device(device, device.DeviceConfig.Tags, reads);
  });
  check.Lines(done.Ports);
  return check;
}

}  // namespace services
