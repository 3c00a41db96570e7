#pragma once
// One device's values at one time, as a driver hands them to App::WritePoints.

#include "driver/tag.h"
#include "json/any.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace driver {

class ReportFilter;

// A tag description with its raw value. The description is absent (monostate or JSON null: the field
// is skipped with a warning), a JSON form carrying the members of driver::Tag (read on every publish),
// or a PreparedTag made once (see PrepareTag; same results, no per-publish reading).
struct Field {
  using Description = std::variant<std::monostate, boost::json::value, std::shared_ptr<const PreparedTag>>;

  Description Tag;  // "tag"
  json::Any Value;  // "value": the raw value; null skips the field with a warning
};

struct Point {
  std::string ID;                // "id": the device; must not be empty
  std::vector<Field> Fields;     // "fields": must not be empty
  std::int64_t UnixTime = 0;     // "time": passed through unchanged (milliseconds since the epoch)
  // "fieldTypes": tag id → type name; "integer" publishes the shaped value as an integer. Written as
  // JSON null when absent.
  std::optional<std::map<std::string, std::string>> FieldTypes;
  // The device's report-by-exception filter: decides which fields are published (and whether the
  // point is). Null: every field, the default. Not part of the payload.
  ReportFilter* Report = nullptr;
};

}  // namespace driver
