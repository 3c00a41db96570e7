#include "driver/payload.h"

#include "decimal/decimal.h"
#include "driver/report_filter.h"
#include "driver/shaping.h"
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>
#include <type_traits>
#include <variant>

namespace driver {
namespace {

using decimal::Decimal;

// The exact decimal of a numeric raw value; nullopt for values that are not numbers.
std::optional<Decimal> raw_decimal(const json::Any& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Decimal> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float>) {
          return Decimal::FromFloat(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return Decimal::FromDouble(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
          return Decimal::FromUint(x);
        } else if constexpr (std::is_integral_v<T>) {
          return Decimal::FromInt(x);
        } else {
          return std::nullopt;
        }
      },
      v);
}

// "NaN", "+Inf" or "-Inf" for a float value that has no decimal form; nullptr otherwise.
const char* non_finite(const json::Any& v) {
  double d = 0;
  if (const auto* f = std::get_if<float>(&v)) {
    d = *f;
  } else if (const auto* g = std::get_if<double>(&v)) {
    d = *g;
  } else {
    return nullptr;
  }
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

std::int64_t truncate_saturated(double d) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::string asset_warning(const std::string& id, std::string_view what, const std::string* cause = nullptr) {
  std::string w = "资产 [" + id + "] ";
  w.append(what);
  if (cause) {
    w += ": ";
    w += *cause;
  }
  return w;
}

// True when shaping leaves a number as it is: no scaling, rounding, multiplier or active range.
bool leaves_as_is(const Tag& tag) {
  if (tag.TagValue || tag.Fixed || tag.Mod) return false;
  return !tag.Range || !tag.Range->MinValue || !tag.Range->MaxValue || !tag.Range->Active;
}

// The nearest double of a raw number's exact decimal, as the decimal path gives it for a tag that
// leaves the number as it is (integers convert with one correct rounding; a float enters by its
// shortest decimal; the decimal knows no negative zero); nullopt for values that are not numbers.
std::optional<double> raw_double(const json::Any& v) {
  const std::optional<double> d = std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float>) {
          char buf[32];
          const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
          double out = 0;
          std::from_chars(buf, end, out);
          return out;
        } else if constexpr (std::is_same_v<T, double>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      v);
  if (d && *d == 0) return 0.0;
  return d;
}

std::uint64_t id_prefix(std::string_view id) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, id.data(), std::min<std::size_t>(id.size(), sizeof bytes));
  std::uint64_t v = 0;
  for (const unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// Ascending id; of equal ids, list order.
bool before(const ShapedField& a, const ShapedField& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  if (const int c = a.id.compare(b.id); c != 0) return c < 0;
  return a.position < b.position;
}

// Room for the payload's fixed parts and a typical field, so the text grows once at most.
constexpr std::size_t kPayloadBase = 96;
constexpr std::size_t kPayloadPerField = 24;

}  // namespace

ShapedPoint ShapeFields(const Point& point) {
  ShapedPoint out;
  if (point.ID.empty() || point.Fields.empty()) {
    out.error = "数据有空值";
    return out;
  }
  std::vector<ShapedField>& fields = out.fields;
  fields.reserve(point.Fields.size());
  for (const Field& field : point.Fields) {
    const auto* json_tag = std::get_if<boost::json::value>(&field.Tag);
    const auto* prepared_tag = std::get_if<std::shared_ptr<const PreparedTag>>(&field.Tag);
    const bool tag_absent = (json_tag && json_tag->is_null()) || (prepared_tag && !*prepared_tag) ||
                            std::holds_alternative<std::monostate>(field.Tag);
    if (tag_absent || json::is_null(field.Value)) {
      out.warnings.push_back(asset_warning(point.ID, "数据点为空"));
      continue;
    }
    // A float without decimal form fails like a tag whose JSON form carries it.
    if (const char* bad = non_finite(field.Value)) {
      const std::string cause = std::string("json: unsupported value: ") + bad;
      out.warnings.push_back(asset_warning(point.ID, "数据点序列化错误", &cause));
      continue;
    }
    const PreparedTag* prepared =
        prepared_tag ? prepared_tag->get() : out.tags.emplace_back(PrepareTag(*json_tag)).get();
    if (prepared->fault == PreparedTag::Fault::kWrite) {
      out.warnings.push_back(asset_warning(point.ID, "数据点序列化错误", &prepared->error));
      continue;
    }
    if (prepared->fault == PreparedTag::Fault::kRead) {
      out.warnings.push_back(asset_warning(point.ID, "数据点序列化tag结构体错误", &prepared->error));
      continue;
    }
    const Tag& tag = prepared->tag;
    std::optional<double> shaped;
    if (leaves_as_is(tag)) {
      shaped = raw_double(field.Value);
      if (!shaped) {
        fields.push_back({tag.ID, ShapedValue(&field.Value)});
        continue;
      }
    } else {
      const std::optional<Decimal> raw = raw_decimal(field.Value);
      if (!raw) {
        fields.push_back({tag.ID, ShapedValue(&field.Value)});
        continue;
      }
      shaped = convertRange(tag.Range, convertValue(tag, *raw));
      if (!shaped) continue;  // discarded: silently
    }
    bool integer = false;
    if (point.FieldTypes) {
      auto it = point.FieldTypes->find(tag.ID);
      integer = it != point.FieldTypes->end() && it->second == "integer";
    }
    fields.push_back({tag.ID, integer ? ShapedValue(truncate_saturated(*shaped)) : ShapedValue(*shaped)});
  }
  // Keys ascending; of fields with the same id the last one counts. The order is total (ties broken
  // by position), so an unstable sort gives the stable result without a merge buffer.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].prefix = id_prefix(fields[i].id);
    fields[i].position = static_cast<std::uint32_t>(i);
  }
  std::sort(fields.begin(), fields.end(), before);
  const auto last_of_each = std::unique(fields.rbegin(), fields.rend(),
                                        [](const ShapedField& a, const ShapedField& b) { return a.id == b.id; });
  fields.erase(fields.begin(), last_of_each.base());
  if (fields.empty()) out.error = "数据点为空值";
  return out;
}

std::optional<std::string> WriteFields(std::string& out, const Point& point, std::span<const ShapedField> fields) {
  out.clear();
  out.reserve(kPayloadBase + kPayloadPerField * fields.size());
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(point.ID);
  w.key("fields");
  w.begin_object();
  for (const ShapedField& field : fields) {
    if (!field.report) continue;
    const ShapedValue& value = field.value;
    w.key(field.id);
    if (const auto* d = std::get_if<double>(&value)) {
      w.float64(*d);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      w.int64(*i);
    } else {
      w.any(*std::get<const json::Any*>(value));
    }
  }
  w.end_object();
  w.key("time");
  w.int64(point.UnixTime);
  w.key("fieldTypes");
  if (point.FieldTypes) {
    w.begin_object();
    for (const auto& [id, type] : *point.FieldTypes) {
      w.key(id);
      w.string(type);
    }
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  if (w.ok()) return std::nullopt;
  out.clear();
  return w.error();
}

PointPayload WritePayload(const Point& point) {
  ShapedPoint shaped = ShapeFields(point);
  PointPayload out;
  out.warnings = std::move(shaped.warnings);
  out.error = std::move(shaped.error);
  ReportFilter* filter = point.Report;
  if (out.error) {
    if (filter != nullptr) filter->Forget();
    return out;
  }
  out.numbers.reserve(shaped.fields.size());
  for (const ShapedField& field : shaped.fields) {
    if (const auto* d = std::get_if<double>(&field.value)) {
      out.numbers.emplace_back(field.id, *d);
    } else if (const auto* i = std::get_if<std::int64_t>(&field.value)) {
      out.numbers.emplace_back(field.id, static_cast<double>(*i));
    }
  }
  // Only what is published is written: a point held back costs no text at all.
  if (filter != nullptr && filter->Decide(shaped.fields, ReportFilter::Clock::now()) == ReportFilter::Outcome::kHeldBack) {
    out.heldBack = true;
  } else if ((out.error = WriteFields(out.json, point, shaped.fields))) {
    out.numbers.clear();
    if (filter != nullptr) filter->Forget();
    return out;
  }
  out.readTags = std::move(shaped.tags);  // the same descriptions: the ids stay valid
  if (filter != nullptr) out.read = std::move(shaped.fields);
  return out;
}

}  // namespace driver
