/*
 * Every hook and read takes mu_, except the published-points counter, which is an atomic. Sources
 * sit in a vector under ids handed out by add, and a Registration withdraws its id when destroyed
 * or assigned over. Each device's last point lives in lastPoints_, keyed by id. PointPublished and
 * PointRead overwrite it and pass the point's numbers to the tag rings through plot, which needs
 * both lists in ascending tag order. Rings exist only for the trend tags that SetDevices set up.
 * Take, TakeLinks and TakeTrends copy what they need under the lock and sort by name, path or line
 * then id.
 */
#include "diagnostics/status_board.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

namespace diagnostics {

std::string_view LinkStateName(LinkState s) {
  switch (s) {
    case LinkState::kUp: return "connected";
    case LinkState::kDown: return "disconnected";
    case LinkState::kReconnecting: return "reconnecting";
    case LinkState::kUnknown: break;
  }
  return "unknown";
}

StatusBoard::Registration::Registration(Registration&& other) noexcept
    : board_(std::exchange(other.board_, nullptr)), id_(other.id_) {}

StatusBoard::Registration& StatusBoard::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // A registration assigned over withdraws the source it held before taking the other's.
    if (board_ != nullptr) board_->remove(id_);
    board_ = std::exchange(other.board_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StatusBoard::Registration::~Registration() {
  if (board_ != nullptr) board_->remove(id_);
}

StatusBoard& StatusBoard::Global() {
  static StatusBoard* board = new StatusBoard();  // never destroyed: hooks may run during exit
  return *board;
}

void StatusBoard::SetDriver(DriverInfo info) {
  std::lock_guard lock(mu_);
  driver_ = std::move(info);
}

StatusBoard::Registration StatusBoard::AddLink(std::string name, LinkSource source, NodeSource node) {
  return Registration(this, add(Source{0, std::move(name), std::move(source), {}, std::move(node)}));
}

StatusBoard::Registration StatusBoard::SetSpool(SpoolSource source) {
  return Registration(this, add(Source{0, {}, {}, std::move(source), {}}));
}

std::uint64_t StatusBoard::add(Source source) {
  std::lock_guard lock(mu_);
  // Ids count up from 1, so 0 never names a registered source.
  source.id = nextSource_++;
  sources_.push_back(std::move(source));
  return sources_.back().id;
}

void StatusBoard::remove(std::uint64_t id) {
  Source gone;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) { return s.id == id; });
    // An id that was already removed is ignored.
    if (it == sources_.end()) return;
    gone = std::move(*it);
    sources_.erase(it);
  }
  // `gone` (and whatever its function holds) is released here, outside the lock.
}

void StatusBoard::SetDevices(std::vector<DeviceEntry> devices) {
  // Built before the lock. A line shared by several devices appears once, and each starts closed.
  std::map<std::string, LineState, std::less<>> lines;
  for (DeviceEntry& d : devices) {
    lines.emplace(d.line, LineState{});
    // Sorting and removing duplicates gives plot and the lower_bound below the ascending, unique
    // tag order they rely on.
    std::sort(d.trendTags.begin(), d.trendTags.end());
    d.trendTags.erase(std::unique(d.trendTags.begin(), d.trendTags.end()), d.trendTags.end());
  }
  // Declared before the lock_guard, so it is destroyed after the lock is released.
  std::vector<std::vector<TagTrend>> gone;  // released after the lock
  std::lock_guard lock(mu_);
  // A device that stays keeps the plots of the tags it still has; everything else starts empty or
  // goes, so the rings held are those of the current start's tags.
  std::map<std::string, std::vector<TagTrend>, std::less<>> kept;
  for (auto& [id, last] : lastPoints_) {
    // Every device's rings move out here. A device missing from the new start loses its plots, but
    // its last point remains.
    if (!last.trends.empty()) kept.emplace(id, std::move(last.trends));
  }
  for (const DeviceEntry& d : devices) {
    auto it = lastPoints_.find(d.id);
    if (it == lastPoints_.end()) it = lastPoints_.emplace(d.id, LastPoint{}).first;
    std::vector<TagTrend>& trends = it->second.trends;
    if (!trends.empty()) continue;  // a device listed twice: the first entry's tags
    std::vector<TagTrend>* old = nullptr;
    if (auto k = kept.find(d.id); k != kept.end()) old = &k->second;
    trends.reserve(d.trendTags.size());
    for (const std::string& tag : d.trendTags) {
      TagTrend* same = nullptr;
      if (old != nullptr) {
        // The old rings are in ascending tag order because they were built from an earlier sorted
        // list of tags.
        auto o = std::lower_bound(old->begin(), old->end(), tag,
                                  [](const TagTrend& t, const std::string& k) { return t.tag < k; });
        if (o != old->end() && o->tag == tag) same = &*o;
      }
      trends.push_back(same != nullptr ? std::move(*same) : TagTrend{tag, {}});
    }
  }
  // Leftover rings, including the moved-from ones, are freed with `gone` once the lock is
  // released.
  for (auto& [id, old] : kept) gone.push_back(std::move(old));
  devices_ = std::move(devices);
  lines_ = std::move(lines);
}

void StatusBoard::LineOpened(std::string_view path, std::optional<Rs485State> rs485) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(path);
  // A path outside the current start is ignored. The whole state is replaced, so rs485 always
  // holds the last opening's report.
  if (it != lines_.end()) it->second = LineState{true, rs485};
}

void StatusBoard::LineClosed(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(path);
  if (it != lines_.end()) it->second.open = false;
}

namespace {

std::string_view TagOf(const std::pair<std::string_view, double>& n) { return n.first; }
// These overloads let plot walk both published pairs and read values. A pointed-to json value
// gives no number, so texts, flags, lists and maps are not plotted.
std::optional<double> NumberOf(const std::pair<std::string_view, double>& n) { return n.second; }
std::string_view TagOf(const StatusBoard::ReadValue& v) { return v.tag; }
std::optional<double> NumberOf(const StatusBoard::ReadValue& v) {
  if (const auto* d = std::get_if<double>(&v.value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace

template <class Numbers>
void StatusBoard::plot(std::vector<TagTrend>& trends, std::int64_t unixMs, const Numbers& numbers) {
  if (trends.empty()) return;
  // Both lists ascend by tag id: one walk through them. They mostly hold the same ids, so each
  // step tries the equal one first (a length check before any byte is compared).
  auto t = trends.begin();
  for (const auto& n : numbers) {
    const std::optional<double> value = NumberOf(n);
    // Skipping a non-number leaves `t` in place for the next tag.
    if (!value) continue;
    const std::string_view tag = TagOf(n);
    while (t != trends.end() && t->tag != tag && t->tag < tag) ++t;
    // Once the device's rings are used up, no later tag can match.
    if (t == trends.end()) break;
    if (t->tag == tag) {
      t->ring.Add(unixMs, *value);
      ++t;
    }
  }
}

void StatusBoard::PointPublished(std::string_view id, std::int64_t unixMs, std::string_view payload,
                                 std::span<const std::pair<std::string_view, double>> numbers) {
  // Counted before the lock is taken, since the counter is atomic.
  CountPublished();
  std::lock_guard lock(mu_);
  auto it = lastPoints_.find(id);
  if (it == lastPoints_.end()) it = lastPoints_.emplace(std::string(id), LastPoint{}).first;
  LastPoint& last = it->second;
  last.unixMs = unixMs;
  last.payload.assign(payload);  // reuses the buffer of the previous point
  // The snapshot then shows the payload, not values from an earlier PointRead.
  last.values.clear();
  plot(last.trends, unixMs, numbers);
}

void StatusBoard::PointRead(std::string_view id, std::int64_t unixMs, std::span<const ReadValue> values) {
  std::lock_guard lock(mu_);
  auto it = lastPoints_.find(id);
  if (it == lastPoints_.end()) it = lastPoints_.emplace(std::string(id), LastPoint{}).first;
  LastPoint& last = it->second;
  last.unixMs = unixMs;
  // The snapshot then shows the values, not a payload from an earlier PointPublished.
  last.payload.clear();
  // Poll after poll the same tags come in the same order: each entry keeps its id and only the
  // value is stored; a number over a number allocates nothing.
  last.values.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto& [tag, value] = last.values[i];
    // The tag string is rewritten only when the tag at this position changed.
    if (tag != values[i].tag) tag.assign(values[i].tag);
    std::visit(
        [&value](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, const json::Any*>) {
            value = *v;
          } else {
            value = v;
          }
        },
        values[i].value);
  }
  plot(last.trends, unixMs, values);
}

void StatusBoard::takeLinks(Snapshot& s) const {
  for (const Source& source : sources_) {
    if (!source.link) continue;
    // Sources without a link function, such as the spool, are skipped. A node is listed only when
    // a node source was given.
    s.links.emplace_back(source.name, source.link());
    if (source.node) s.nodes.emplace_back(source.name, source.node());
  }
  const auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(s.links.begin(), s.links.end(), byName);
  std::sort(s.nodes.begin(), s.nodes.end(), byName);
}

StatusBoard::Snapshot StatusBoard::TakeLinks() const {
  Snapshot s;
  std::lock_guard lock(mu_);
  takeLinks(s);
  return s;
}

StatusBoard::Snapshot StatusBoard::Take() const {
  Snapshot s;
  // Read before the lock, so it may not match the rest of the snapshot exactly.
  s.pointsPublished = points_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  s.driver = driver_;
  takeLinks(s);
  for (const Source& source : sources_) {
    // With several spool sources registered, the last one's answer is kept.
    if (source.spool) s.spool = source.spool();
  }
  s.lines.reserve(lines_.size());
  for (const auto& [path, line] : lines_) s.lines.push_back({path, line.open, line.rs485});
  s.devices.reserve(devices_.size());
  for (const DeviceEntry& d : devices_) {
    DeviceSnapshot& out = s.devices.emplace_back();
    out.id = d.id;
    out.line = d.line;
    out.slaveId = d.slaveId;
    // A device that has not sent a point yet keeps lastPointMs 0 and an empty payload and values.
    if (auto it = lastPoints_.find(d.id); it != lastPoints_.end()) {
      out.lastPointMs = it->second.unixMs;
      out.lastPayload = it->second.payload;
      out.lastValues = it->second.values;
    }
  }
  // devices_ keeps the order it was given in, so the copy is sorted here by line, then id.
  std::sort(s.devices.begin(), s.devices.end(), [](const DeviceSnapshot& a, const DeviceSnapshot& b) {
    return a.line != b.line ? a.line < b.line : a.id < b.id;
  });
  return s;
}

std::vector<StatusBoard::DeviceTrends> StatusBoard::TakeTrends(std::int64_t nowMs) const {
  std::vector<DeviceTrends> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(devices_.size());
    for (const DeviceEntry& d : devices_) {
      DeviceTrends& device = out.emplace_back();
      device.id = d.id;
      device.line = d.line;
      auto it = lastPoints_.find(d.id);
      // A device with no entry yet is still listed, with no tags.
      if (it == lastPoints_.end()) continue;
      device.tags.reserve(it->second.trends.size());
      for (const TagTrend& t : it->second.trends) device.tags.emplace_back(t.tag, t.ring.Read(nowMs));
    }
  }
  // Sorted after the lock is released, since only the copy is touched.
  std::sort(out.begin(), out.end(), [](const DeviceTrends& a, const DeviceTrends& b) {
    return a.line != b.line ? a.line < b.line : a.id < b.id;
  });
  return out;
}

}  // namespace diagnostics
