#pragma once
// The published form of a point: every field's raw value shaped by its tag, written as
//   {"id":"dev1","fields":{"t1":5.1,"t2":"text"},"time":1700000000000,"fieldTypes":null}
// with the keys of "fields" and "fieldTypes" ascending. Pure: the caller logs and sends.
//
// In two steps: ShapeFields turns the point's fields into their published values, WriteFields
// writes the payload of those marked to be reported (all, unless a ReportFilter held some back).

#include "driver/point.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace driver {

// A field's published value: a shaped double, an "integer" tag's integer, or the point's own value
// for values that are not numbers (texts, flags, lists, maps), written unshaped.
using ShapedValue = std::variant<double, std::int64_t, const json::Any*>;

struct ShapedField {
  std::string_view id;  // the tag id, owned by the tag description (see ShapedPoint::tags)
  ShapedValue value;
  bool report = true;  // written by WriteFields
  // Shaping's own: the first eight bytes of `id` big-endian (a quick sort key) and the position
  // in the point's list (the tie-break that keeps the sort stable).
  std::uint64_t prefix = 0;
  std::uint32_t position = 0;
};

struct ShapedPoint {
  // Ascending by id, one per id (a later field with the same id replaces an earlier one). Points
  // into the point's fields and into `tags`: valid while both live.
  std::vector<ShapedField> fields;
  std::optional<std::string> error;  // "数据有空值" or "数据点为空值": nothing to write
  // One per skipped field, in field order, for the application logger at warning level.
  std::vector<std::string> warnings;
  std::vector<std::shared_ptr<const PreparedTag>> tags;  // descriptions read from a JSON form here
};

struct PointPayload {
  std::string json;                  // the payload; meaningful when error is empty
  std::optional<std::string> error;  // "数据有空值", "数据点为空值", or why the payload cannot be written
  // One per skipped field, in field order, for the application logger at warning level.
  std::vector<std::string> warnings;
  // With a report filter (Point::Report): `json` carries the fields it reports, `read` every
  // field the poll read (for the status page; the non-numeric values point into the point's
  // fields), and `heldBack` says that no field is reported: nothing is to be published, and no
  // payload was written.
  std::vector<ShapedField> read;
  bool heldBack = false;
  // The fields read as numbers (an "integer" tag's as a double), ascending tag id, reported or
  // not; empty when the payload cannot be written. The ids are views into the point's tag
  // descriptions or into `readTags`: valid while both live.
  std::vector<std::pair<std::string_view, double>> numbers;
  std::vector<std::shared_ptr<const PreparedTag>> readTags;  // descriptions read from a JSON form here
};

// Fields are taken in list order. A field is skipped with a warning when its tag or value is absent,
// its value is a NaN or infinite float, or its tag description has no JSON form or does not fit
// driver::Tag; a value outside its range under "discard" is dropped silently. Numbers are shaped (a
// tag whose FieldTypes entry is "integer" gets the double truncated toward zero, saturated to 64
// bits); texts, flags, lists and maps are kept as they are.
ShapedPoint ShapeFields(const Point& point);

// Writes the payload of `point` with the fields of `fields` marked `report` into `out` (replacing
// its content); the writer's error when it cannot be written (`out` is then empty).
std::optional<std::string> WriteFields(std::string& out, const Point& point, std::span<const ShapedField> fields);

// Both steps; with the point's report filter between them (which forgets what it knew when the
// point has no values, so that each that comes back is reported), otherwise every field.
PointPayload WritePayload(const Point& point);

}  // namespace driver
