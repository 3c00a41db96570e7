/*
 * Tests driver::WritePayload, which turns a Point into the published JSON text together with
 * warnings, an error and the numeric fields for plotting. Each field's tag is JSON that may map a
 * raw value (tagValue), round it (fixed), multiply it (mod) and limit it (range with discard,
 * boundary or fixed), and FieldTypes can mark a field as integer. The parameterized ShapingTest
 * checks single-field shaping byte for byte. The other tests cover skipped fields, empty points,
 * key order and duplicates, the plotted numbers, and that tags from PrepareTag or PreparedTagCache
 * publish exactly as their JSON forms do.
 */
#include "driver/payload.h"
#include "driver/prepared_tag_cache.h"
#include "driver/tag.h"
#include "models/encode.h"
#include "models/tag.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using driver::Field;
using driver::Point;
using driver::PointPayload;

// Equals the time literal built into payload(), so every expected payload matches point().
constexpr std::int64_t kTime = 1700000000000;

// The payload of point dev1 whose "fields" object is `fields`.
std::string payload(const std::string& fields, const std::string& fieldTypes = "null") {
  return R"({"id":"dev1","fields":)" + fields + R"(,"time":1700000000000,"fieldTypes":)" + fieldTypes + "}";
}

Point point(std::vector<Field> fields, std::optional<std::map<std::string, std::string>> types = std::nullopt) {
  Point p;
  p.ID = "dev1";
  p.Fields = std::move(fields);
  p.UnixTime = kTime;
  p.FieldTypes = std::move(types);
  return p;
}

Field field(const char* tagJson, json::Any value) { return Field{boost::json::parse(tagJson), std::move(value)}; }

// The scaling example: raw 0..1000 → 0..100, 0 places, × 0.1, valid 0..10 else discard.
constexpr const char* kScaled =
    R"({"id":"t","tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100},"fixed":0,"mod":0.1,)"
    R"("range":{"minValue":0,"maxValue":10,"active":"discard"}})";
// Only raw bounds are given: the tests expect the value clamped to 4..20 and otherwise passed on
// unchanged.
constexpr const char* kClampOnly = R"({"id":"t","tagValue":{"minRaw":4,"maxRaw":20}})";
// minRaw equals maxRaw, so there is no slope; the cases expect 5 for both 3 and 900.
constexpr const char* kEqualRaw = R"({"id":"t","tagValue":{"minRaw":5,"maxRaw":5,"minValue":0,"maxValue":100}})";
// Out-of-range values are expected to be set to the nearer bound, and the ends themselves kept.
constexpr const char* kBoundary = R"({"id":"t","range":{"minValue":0,"maxValue":10,"active":"boundary"}})";

struct ShapeCase {
  const char* name;
  const char* tag;
  json::Any value;
  std::optional<std::map<std::string, std::string>> types;
  std::string want;  // the whole payload, or the returned error
};

class ShapingTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShapingTest, PayloadBytes) {
  const ShapeCase& c = GetParam();
  const PointPayload got = driver::WritePayload(point({field(c.tag, c.value)}, c.types));
  // Every shaping case expects no warnings.
  EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  // want holds the error text when the payload fails, and otherwise the whole JSON.
  EXPECT_EQ(got.error ? *got.error : got.json, c.want);
}

const std::map<std::string, std::string> kInteger = {{"t", "integer"}};

// From the table: fixed 2 then mod 0.1 turns 12.345 into 12.35 then 1.235, so rounding comes
// before multiplying; fixed -1 rounds to tens, 15 to 20 and -15 to -20, halves going away from
// zero; integer types truncate toward zero and saturate at the int64 maximum; 0.1f times 3 gives
// 0.3 through its shortest decimal; 64-bit extremes print in double form; text and flags are never
// shaped, and text escapes <, > and &.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapingTest,
    testing::Values(
        ShapeCase{"scaled_512", kScaled, std::uint16_t{512}, {}, payload(R"({"t":5.1})")},
        ShapeCase{"scaled_1200_extrapolates_then_discarded", kScaled, std::uint16_t{1200}, {}, "数据点为空值"},
        ShapeCase{"clamp_below", kClampOnly, std::int16_t{2}, {}, payload(R"({"t":4})")},
        ShapeCase{"clamp_above", kClampOnly, std::int16_t{25}, {}, payload(R"({"t":20})")},
        ShapeCase{"clamp_inside", kClampOnly, std::int16_t{7}, {}, payload(R"({"t":7})")},
        ShapeCase{"equal_raw_bounds_below", kEqualRaw, std::int32_t{3}, {}, payload(R"({"t":5})")},
        ShapeCase{"equal_raw_bounds_above", kEqualRaw, std::int32_t{900}, {}, payload(R"({"t":5})")},
        ShapeCase{"fixed_then_mod", R"({"id":"t","fixed":2,"mod":0.1})", 12.345, {}, payload(R"({"t":1.235})")},
        ShapeCase{"fixed_minus_one", R"({"id":"t","fixed":-1})", std::int64_t{15}, {}, payload(R"({"t":20})")},
        ShapeCase{"fixed_minus_one_negative", R"({"id":"t","fixed":-1})", std::int64_t{-15}, {}, payload(R"({"t":-20})")},
        ShapeCase{"half_away_up", R"({"id":"t","fixed":0})", 2.5, {}, payload(R"({"t":3})")},
        ShapeCase{"half_away_down", R"({"id":"t","fixed":0})", -2.5, {}, payload(R"({"t":-3})")},
        ShapeCase{"boundary_above", kBoundary, 12.0, {}, payload(R"({"t":10})")},
        ShapeCase{"boundary_below", kBoundary, -3.0, {}, payload(R"({"t":0})")},
        ShapeCase{"boundary_inside_ends", kBoundary, 10.0, {}, payload(R"({"t":10})")},
        ShapeCase{"fixed_value", R"({"id":"t","range":{"minValue":0,"maxValue":10,"active":"fixed","fixedValue":99}})",
                  12.0, {}, payload(R"({"t":99})")},
        ShapeCase{"fixed_without_value", R"({"id":"t","range":{"minValue":0,"maxValue":10,"active":"fixed"}})", 12.0,
                  {}, payload(R"({"t":12})")},
        ShapeCase{"active_is_case_sensitive", R"({"id":"t","range":{"minValue":0,"maxValue":10,"active":"Fixed"}})",
                  12.0, {}, payload(R"({"t":12})")},
        ShapeCase{"range_without_active", R"({"id":"t","range":{"minValue":0,"maxValue":10}})", 12.0, {},
                  payload(R"({"t":12})")},
        ShapeCase{"integer_truncates", R"({"id":"t"})", 3.99, kInteger, payload(R"({"t":3})", R"({"t":"integer"})")},
        ShapeCase{"integer_truncates_toward_zero", R"({"id":"t"})", -3.7, kInteger,
                  payload(R"({"t":-3})", R"({"t":"integer"})")},
        ShapeCase{"integer_saturates", R"({"id":"t"})", 1e300, kInteger,
                  payload(R"({"t":9223372036854775807})", R"({"t":"integer"})")},
        ShapeCase{"float_0_1", R"({"id":"t"})", 0.1f, {}, payload(R"({"t":0.1})")},
        ShapeCase{"float_scaled_by_decimal_form", R"({"id":"t","mod":3})", 0.1f, {}, payload(R"({"t":0.3})")},
        ShapeCase{"uint64_max", R"({"id":"t"})", std::numeric_limits<std::uint64_t>::max(), {},
                  payload(R"({"t":18446744073709552000})")},
        ShapeCase{"int64_min", R"({"id":"t","mod":1})", std::numeric_limits<std::int64_t>::min(), {},
                  payload(R"({"t":-9223372036854776000})")},
        ShapeCase{"small_exponent_form", R"({"id":"t","mod":0.0000001})", std::int8_t{1}, {}, payload(R"({"t":1e-7})")},
        ShapeCase{"text_unshaped_even_integer", R"({"id":"t","fixed":0})", std::string("a<b>&c"), kInteger,
                  payload(R"({"t":"a\u003cb\u003e\u0026c"})", R"({"t":"integer"})")},
        ShapeCase{"flag_unshaped", R"({"id":"t","mod":2})", true, {}, payload(R"({"t":true})")},
        ShapeCase{"fixed_integral_number_accepted", R"({"id":"t","fixed":2})", 1.234, {}, payload(R"({"t":1.23})")},
        ShapeCase{"null_members_are_absent", R"({"id":"t","fixed":null,"mod":null,"tagValue":null,"range":null})",
                  12.345, {}, payload(R"({"t":12.345})")},
        ShapeCase{"shaped_beyond_double_range_fails_the_payload", R"({"id":"t","mod":1e308})", 1e10, {},
                  "json: unsupported value: +Inf"},
        ShapeCase{"keys_match_in_any_case", R"({"ID":"t","FIXED":1,"Mod":10})", 1.26, {}, payload(R"({"t":13})")}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(PayloadTest, SkippedFieldsWarnAndTheRestGoOn) {
  struct Case {
    const char* name;
    Field field;
    std::string warning;
  };
  // Each bad field is paired with a good one: the bad one is skipped with exactly one warning
  // naming the point, and the good one is still published.
  const Case cases[] = {
      {"absent tag", Field{std::monostate{}, 1}, "资产 [dev1] 数据点为空"},
      {"null tag", Field{boost::json::value(nullptr), 1}, "资产 [dev1] 数据点为空"},
      {"null value", field(R"({"id":"x"})", {}), "资产 [dev1] 数据点为空"},
      {"fractional fixed", field(R"({"id":"x","fixed":2.5})", 1),
       R"(资产 [dev1] 数据点序列化tag结构体错误: json: cannot read number 2.5 into "fixed" (int32))"},
      {"text fixed", field(R"({"id":"x","fixed":"2"})", 1),
       R"(资产 [dev1] 数据点序列化tag结构体错误: json: cannot read string into "fixed" (int32))"},
      {"text mod", field(R"({"id":"x","mod":"2"})", 1),
       R"(资产 [dev1] 数据点序列化tag结构体错误: json: cannot read string into "mod" (float64))"},
      {"range not an object", field(R"({"id":"x","range":[1]})", 1),
       R"(资产 [dev1] 数据点序列化tag结构体错误: json: cannot read array into "range" (object))"},
      {"tag not an object", field(R"("x")", 1),
       R"(资产 [dev1] 数据点序列化tag结构体错误: json: cannot read string into "" (object))"},
      {"NaN", field(R"({"id":"x"})", std::nan("")), "资产 [dev1] 数据点序列化错误: json: unsupported value: NaN"},
      {"infinite float", field(R"({"id":"x"})", -HUGE_VALF),
       "资产 [dev1] 数据点序列化错误: json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    const PointPayload got = driver::WritePayload(point({c.field, field(R"({"id":"ok"})", 1)}));
    ASSERT_EQ(got.warnings.size(), 1u) << c.name;
    EXPECT_EQ(got.warnings[0], c.warning) << c.name;
    EXPECT_EQ(got.json, payload(R"({"ok":1})")) << c.name;

    // Alone, the bad field leaves nothing to publish, which fails the point with this error.
    const PointPayload alone = driver::WritePayload(point({c.field}));
    EXPECT_EQ(alone.error.value_or(""), "数据点为空值") << c.name;
  }
}

TEST(PayloadTest, EmptyPoints) {
  // An empty id or an empty field list fails with a different error from a point whose fields were
  // all skipped.
  Point noId = point({field(R"({"id":"t"})", 1)});
  noId.ID.clear();
  EXPECT_EQ(driver::WritePayload(noId).error.value_or(""), "数据有空值");
  EXPECT_EQ(driver::WritePayload(point({})).error.value_or(""), "数据有空值");
}

TEST(PayloadTest, FieldsSortedAndLaterFieldWins) {
  // Fields are keyed by tag id in sorted order, the second field with id b overrides the first,
  // nested objects get sorted keys, and fieldTypes is written sorted with an entry like z kept
  // even though no field has that id.
  const PointPayload got = driver::WritePayload(point(
      {field(R"({"id":"b"})", 1), field(R"({"id":"a"})", std::string("x")), field(R"({"id":"b"})", 2),
       field(R"({"id":"c"})", json::Any(boost::json::parse(R"({"z":1,"y":[1,"2"]})")))},
      std::map<std::string, std::string>{{"z", "text"}, {"b", "integer"}}));
  EXPECT_EQ(got.json, payload(R"({"a":"x","b":2,"c":{"y":[1,"2"],"z":1}})", R"({"b":"integer","z":"text"})"));
  // Present but empty field types are an empty map, not null.
  EXPECT_EQ(driver::WritePayload(point({field(R"({"id":"t"})", 1)}, std::map<std::string, std::string>{})).json,
            payload(R"({"t":1})", "{}"));
}

// What the status page plots: the fields written as numbers, as written, by ascending id; the ids
// stay readable after the call (tags read from a JSON form here are kept by the payload).
TEST(PayloadTest, NumbersAreTheFieldsWrittenAsNumbers) {
  // Only temp and count are numbers: temp is written twice, so the later 20.06, rounded to 20.1,
  // is kept; count 7 maps through 0..10 to 0..100 as 70; text, flag, object and NaN fields are not
  // plotted.
  PointPayload got = driver::WritePayload(point(
      {field(R"({"id":"temp","fixed":1})", 12.34), field(R"({"id":"name"})", std::string("pump")),
       field(R"({"id":"on"})", true), field(R"({"id":"count","tagValue":{"minRaw":0,"maxRaw":10,"minValue":0,"maxValue":100}})", 7),
       field(R"({"id":"map"})", json::Any(boost::json::parse(R"({"z":1})"))), field(R"({"id":"temp","fixed":1})", 20.06),
       field(R"({"id":"nan"})", std::nan(""))},
      std::map<std::string, std::string>{{"count", "integer"}}));
  ASSERT_FALSE(got.error) << *got.error;
  const std::vector<std::pair<std::string, double>> want = {{"count", 70}, {"temp", 20.1}};
  ASSERT_EQ(got.numbers.size(), want.size()) << got.json;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.numbers[i].first, want[i].first);
    EXPECT_DOUBLE_EQ(got.numbers[i].second, want[i].second);
  }
  // A payload that cannot be had plots nothing.
  EXPECT_TRUE(driver::WritePayload(point({field(R"({"id":"n"})", std::string("x"))})).numbers.empty());
}

// A configured tag prepared once publishes exactly as its JSON form read on every point.
TEST(PayloadTest, PreparedTagMatchesItsJsonForm) {
  // One shaping tag, three tags whose fixed, mod or range have the wrong type and one plain tag;
  // NaN and an empty Any among the values make the error and warning paths compared as well.
  std::vector<models::Tag> tags(5);
  tags[0].ID = "scaled";
  tags[0].TagValue = boost::json::parse(R"({"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100})");
  // A fixed of 1.0 has to be read as an integer; contrast 2.5 below, which takes the warning path.
  tags[0].Fixed = 1.0;  // a configured number is a double; its JSON form is the integer 1
  tags[0].Mod = 0.5;
  tags[1].ID = "fractional-fixed";
  tags[1].Fixed = 2.5;
  tags[2].ID = "text-mod";
  tags[2].Mod = std::string("x");
  tags[3].ID = "range-list";
  tags[3].Range = boost::json::parse("[1]");
  tags[4].ID = "plain";
  const std::vector<json::Any> values = {std::uint16_t{517}, 1.5, std::nan(""), std::string("s"), json::Any{}};

  // A start shares prepared tags between tags of one description: every tag then publishes as
  // its own form, whichever tag was prepared first.
  driver::PreparedTagCache cache;
  for (const auto& tag : tags) {
    // Each tag is checked through a form prepared directly and the cache's shared form, both
    // against the JSON round trip of the tag with its value.
    const auto prepared = driver::PrepareTag(tag);
    const auto shared = cache.Get(tag);
    for (const auto& value : values) {
      models::Tag decoded = tag;
      decoded.Value = value;  // the JSON form read per point carries the decoded value
      const PointPayload viaJson =
          driver::WritePayload(point({Field{boost::json::parse(models::ToJson(decoded)), value}}));
      // The index is taken from the element's address within values.
      const std::string name = tag.ID + " / value index " + std::to_string(&value - values.data());
      for (const auto& form : {prepared, shared}) {
        const PointPayload viaPrepared = driver::WritePayload(point({Field{form, value}}));
        EXPECT_EQ(viaPrepared.json, viaJson.json) << name;
        EXPECT_EQ(viaPrepared.error, viaJson.error) << name;
        EXPECT_EQ(viaPrepared.warnings, viaJson.warnings) << name;
      }
    }
  }
  models::Tag same = tags[0];
  // Equal tags give the same cached entry; any differing member, even the name, gives a different
  // one.
  EXPECT_EQ(cache.Get(same), cache.Get(tags[0]));
  same.Name = "another name";  // part of the form, though shaping ignores it
  EXPECT_NE(cache.Get(same), cache.Get(tags[0]));
  same = tags[0];
  same.Mod = 0.25;
  EXPECT_NE(cache.Get(same), cache.Get(tags[0]));
  // The entry keeps the tag's own values, here the changed mod.
  EXPECT_EQ(cache.Get(same)->tag.Mod, 0.25);
}

}  // namespace

namespace {

// A tag that shapes nothing publishes every number exactly as the exact-decimal path gives it (a
// multiplier of 1 takes that path and changes no value): integers beyond 2^53, floats by their
// shortest decimal, negative zeros, the extremes of every kind; "integer" field types too.
TEST(PayloadTest, UnshapedNumbersMatchTheDecimalPath) {
  // Values at the limits of each integer and float width, integers beyond double precision,
  // negative zeros and subnormals.
  const std::vector<json::Any> values = {
      std::int8_t{-128},
      std::uint8_t{255},
      std::int16_t{-32768},
      std::uint16_t{65535},
      std::int32_t{-2147483647 - 1},
      std::uint32_t{4294967295u},
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::int64_t{9007199254740993},  // 2^53 + 1: not a double
      std::numeric_limits<std::uint64_t>::max(),
      std::uint64_t{18014398509481985},
      12.34f,
      -0.0f,
      0.1f,
      1e-7f,
      3.4028235e38f,
      1.4e-45f,
      16777217.0f,
      0.1,
      -0.0,
      1e21,
      5e-324,
      123456789.123456789,
      -1.7976931348623157e308,
  };
  // Each value runs without field types and with "integer", comparing a tag without mod against
  // one with mod 1.
  for (const auto* types : {static_cast<const char*>(nullptr), "integer"}) {
    for (const auto& value : values) {
      std::optional<std::map<std::string, std::string>> fieldTypes;
      if (types) fieldTypes = std::map<std::string, std::string>{{"t", types}};
      const PointPayload plain = driver::WritePayload(point({field(R"({"id":"t"})", value)}, fieldTypes));
      const PointPayload exact = driver::WritePayload(point({field(R"({"id":"t","mod":1})", value)}, fieldTypes));
      EXPECT_EQ(plain.json, exact.json) << "value index " << (&value - values.data()) << (types ? " integer" : "");
    }
  }
}

}  // namespace
