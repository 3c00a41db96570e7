#pragma once
// The published form of a point: every field's raw value shaped by its tag, written as
//   {"id":"dev1","fields":{"t1":5.1,"t2":"text"},"time":1700000000000,"fieldTypes":null}
// with the keys of "fields" and "fieldTypes" ascending. Pure: the caller logs and sends.

#include "driver/point.h"

#include <optional>
#include <string>
#include <vector>

namespace driver {

struct PointPayload {
  std::string json;                  // the payload; meaningful when error is empty
  std::optional<std::string> error;  // "数据有空值", "数据点为空值", or why the payload cannot be written
  // One per skipped field, in field order, for the application logger at warning level.
  std::vector<std::string> warnings;
};

// Fields are taken in list order; a later field with the same tag id replaces an earlier one. A field
// is skipped with a warning when its tag or value is absent, its value is a NaN or infinite float, or
// its tag description has no JSON form or does not fit driver::Tag. Numbers are shaped (a tag whose
// FieldTypes entry is "integer" gets the double truncated toward zero, saturated to 64 bits); texts,
// flags, lists and maps are written unshaped.
PointPayload WritePayload(const Point& point);

}  // namespace driver
