/*
 * Decides, poll by poll, which shaped fields are reported. Decide compares each field with the
 * Slot holding its last reported value, picks the comparison from the numeric or JSON kind of both
 * sides, and writes the answer into the field's report flag. Slots mirror the previous poll's ids
 * in order. When the ids change, rebuild carries references over by id and gives new ids their
 * band from bandOf. Forget empties the slots so the next Decide is full; it runs on an empty poll,
 * or from NoteLostPoints when the lost count moves.
 */
#include "driver/report_filter.h"

#include <algorithm>

namespace driver {
namespace {

double as_double(std::int64_t v) { return static_cast<double>(v); }

}  // namespace

ReportFilter::ReportFilter(const ReportSettings& settings, std::shared_ptr<const TagDeadbands> tagBands)
    : default_(settings.deadband), heartbeat_(settings.heartbeat), tagBands_(std::move(tagBands)) {}

// Binary search over tagBands_, which must be ascending by id; with no table, or an id not in it,
// the default band applies.
const Deadband& ReportFilter::bandOf(std::string_view id) const {
  if (!tagBands_) return default_;
  auto it = std::lower_bound(tagBands_->begin(), tagBands_->end(), id,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  return it != tagBands_->end() && it->first == id ? it->second : default_;
}

// The binary search over slots_ relies on slots_ being ascending. That holds because slots_ is
// always built from a poll's fields, which are ascending. Each id appears once, so moving a
// matched slot out cannot hit the same slot twice.
void ReportFilter::rebuild(std::span<const ShapedField> fields, std::vector<bool>& known) {
  std::vector<Slot> next;
  next.reserve(fields.size());
  known.assign(fields.size(), false);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view id = fields[i].id;
    auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                               [](const Slot& slot, std::string_view key) { return slot.id < key; });
    if (it != slots_.end() && it->id == id) {
      next.push_back(std::move(*it));
      // After Forget slots_ is empty, so a match only happens while primed_ is true; the
      // assignment keeps the two consistent.
      known[i] = primed_;
    } else {
      // A new slot's default Value is a double 0.0, but known stays false, so the field reports
      // and overwrites it before the value is ever compared.
      next.push_back(Slot{std::string(id), bandOf(id), Value{}});
    }
  }
  slots_ = std::move(next);
}

ReportFilter::Outcome ReportFilter::Decide(std::span<ShapedField> fields, Clock::time_point now) {
  if (fields.empty()) {
    Forget();
    return Outcome::kHeldBack;
  }
  // Example: heartbeat 300 s and the last full point at t = 0; a poll at 299.6 s gives 299.6 + 0.5
  // >= 300, so it is full. With heartbeat 0 only an unprimed filter forces a full point.
  const bool full = !primed_ || (heartbeat_.count() > 0 && now - lastFull_ + kHeartbeatSlack >= heartbeat_);
  // Mostly the same tags as the previous poll, in the same order: then the slots line up as they are.
  bool same = slots_.size() == fields.size();
  for (std::size_t i = 0; same && i < fields.size(); ++i) same = slots_[i].id == fields[i].id;
  if (same) {
    // Ids unchanged: every field has a reference exactly when the filter is primed.
    known_.assign(fields.size(), primed_);
  } else {
    rebuild(fields, known_);
  }
  std::size_t reported = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Slot& slot = slots_[i];
    const ShapedValue& value = fields[i].value;
    bool report = full || !known_[i];
    if (!report) {
      if (const auto* d = std::get_if<double>(&value)) {
        if (const auto* last = std::get_if<double>(&slot.last)) {
          report = slot.band.Exceeded(*last, *d);
        } else if (const auto* lastInt = std::get_if<std::int64_t>(&slot.last)) {
          report = slot.band.Exceeded(as_double(*lastInt), *d);
        } else {
          // The reference holds a non-numeric value, so the kind changed and the field reports.
          report = true;
        }
      } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
        if (const auto* lastInt = std::get_if<std::int64_t>(&slot.last)) {
          // Exact where doubles would round two large integers together.
          report = *lastInt != *n && (slot.band.amount == 0 || slot.band.Exceeded(as_double(*lastInt), as_double(*n)));
        } else if (const auto* last = std::get_if<double>(&slot.last)) {
          report = slot.band.Exceeded(*last, as_double(*n));
        } else {
          report = true;
        }
      } else {
        // Any value that is neither double nor integer holds a pointer to a json::Any; it reports
        // unless it equals the stored one.
        const json::Any& any = *std::get<const json::Any*>(value);
        const auto* last = std::get_if<json::Any>(&slot.last);
        report = last == nullptr || !(*last == any);
      }
    }
    fields[i].report = report;
    // An unreported field keeps its slot's old reference untouched.
    if (!report) continue;
    ++reported;
    if (const auto* d = std::get_if<double>(&value)) {
      slot.last.emplace<double>(*d);
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
      slot.last.emplace<std::int64_t>(*n);
    } else {
      // The slot keeps its own copy of the pointed-to Any, not the pointer.
      slot.last.emplace<json::Any>(*std::get<const json::Any*>(value));
    }
  }
  primed_ = true;
  heldBack_ = reported == 0;
  // Every field reported, whether forced or because all moved: the heartbeat restarts from now.
  if (reported == fields.size()) {
    lastFull_ = now;
    return Outcome::kFull;
  }
  return heldBack_ ? Outcome::kHeldBack : Outcome::kChanges;
}

void ReportFilter::NoteLostPoints(std::uint64_t lost) {
  // An unchanged count means nothing was dropped since the last call; lostSeen_ starts at 0, so a
  // first count of 0 forgets nothing.
  if (lost == lostSeen_) return;
  lostSeen_ = lost;
  Forget();
}

// known_ and lastFull_ are left as they are: with primed_ false the next Decide is full anyway and
// sets lastFull_ again.
void ReportFilter::Forget() {
  slots_.clear();
  primed_ = false;
  heldBack_ = false;
}

}  // namespace driver
