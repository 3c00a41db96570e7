#pragma once
// Report by exception for one device: decides, poll by poll, which of its shaped values are
// published. The values compared are the shaped ones (after scaling, rounding, multiplier and
// range), so a deadband is in the units the platform shows.
//
// A poll reports:
//   - every value, when the filter has no reference yet (the first poll after a start or a reload,
//     or after Forget: the device went offline, or a point could not be delivered) or the heartbeat
//     is due: a full point, all its values read by that poll and stamped with its time;
//   - otherwise each numeric value that moved beyond its deadband from the value last reported
//     (the reference stays put while a value creeps inside the band, so a slow drift is reported
//     once it adds up), each other value (text, flag, list) that differs from the last reported
//     one, and each tag that was missing from the previous poll (its group failed) and is back;
//   - nothing when no value qualifies: the point is held back.
// A point in which every value is reported is full whatever the reason, and the heartbeat counts
// from it.
// A tag missing from a poll is not reported and loses its reference.
//
// I/O-free: time is passed in. Not synchronised: one device's polls use it one at a time.

#include "driver/payload.h"
#include "driver/report_settings.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace driver {

// Tags' own deadbands, ascending by tag id (one per id).
using TagDeadbands = std::vector<std::pair<std::string, Deadband>>;

class ReportFilter {
 public:
  using Clock = std::chrono::steady_clock;
  // A heartbeat falls due this much early, so that polls on whole seconds, each finished a little
  // later or earlier than the previous, do not push it back by a whole interval.
  static constexpr std::chrono::milliseconds kHeartbeatSlack{500};

  enum class Outcome { kFull, kChanges, kHeldBack };

  // `tagBands` may be null (no tag has its own deadband).
  ReportFilter(const ReportSettings& settings, std::shared_ptr<const TagDeadbands> tagBands);

  // One poll's shaped values (ShapeFields: ascending by id, one per id), taken at `now`: marks
  // each field's `report` and says what the point is.
  Outcome Decide(std::span<ShapedField> fields, Clock::time_point now);
  // Drops every reference: the next poll is a full point.
  void Forget();
  // `lost`: the points the uplink has dropped so far. When it moved since the last call, a point
  // this filter let through may never have arrived, and the platform may lack a value it believes
  // known: the filter forgets.
  void NoteLostPoints(std::uint64_t lost);
  // Whether the last poll's point was held back (false after Forget).
  bool HeldBack() const { return heldBack_; }

 private:
  // The last reported value of a tag.
  using Value = std::variant<double, std::int64_t, json::Any>;
  struct Slot {
    std::string id;
    Deadband band;
    Value last;
  };

  const Deadband& bandOf(std::string_view id) const;
  // Rebuilds slots_ for the ids of `fields`, keeping the references of ids seen before; ids new to
  // it get no reference (they report). Returns, per field, whether it has a reference.
  void rebuild(std::span<const ShapedField> fields, std::vector<bool>& known);

  const Deadband default_;
  const std::chrono::seconds heartbeat_;
  const std::shared_ptr<const TagDeadbands> tagBands_;
  std::vector<Slot> slots_;          // the last poll's ids, ascending, with their references
  bool primed_ = false;              // slots_ hold references: false before the first point
  Clock::time_point lastFull_{};     // when the last full point was decided
  std::vector<bool> known_;          // per field of a poll: has a reference; kept for its capacity
  bool heldBack_ = false;
  std::uint64_t lostSeen_ = 0;  // NoteLostPoints' last count
};

}  // namespace driver
