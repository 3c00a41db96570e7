/*
 * Tests the JSON writer. append_double and append_float produce number text, non-finite values are
 * refused, append_string escapes strings, json::write prints parsed values and Any values, and the
 * streaming json::Writer is exercised on its own. Number text uses the shortest digits that
 * round-trip, plain notation for magnitudes from 1e-6 up to below 1e21 and exponent form for the
 * rest. Each escaped string must parse back as JSON.
 */
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace {

TEST(Writer, NumberForms) {
  // Above 2^53, plain form keeps only the shortest round-trip digits and pads with zeros: 2^64
  // prints as 18446744073709552000.
  const std::pair<double, const char*> doubles[] = {
      {12.0, "12"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {-4096.0, "-4096"},
      {1e15, "1000000000000000"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {123456789012345678.0, "123456789012345680"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
  };
  for (const auto& [v, expected] : doubles) {
    SCOPED_TRACE(expected);
    std::string out;
    // append_double returns true for every finite input.
    EXPECT_TRUE(json::append_double(out, v));
    EXPECT_EQ(out, expected);
  }
  // Floats get the shortest digits at float precision, so 0.1f prints "0.1" and not the longer
  // double expansion.
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"}, {16777216.0f, "16777216"}, {16777215.0f, "16777215"}, {-1024.0f, "-1024"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e+38"}, {-2.5f, "-2.5"},
  };
  for (const auto& [v, expected] : floats) {
    SCOPED_TRACE(expected);
    std::string out;
    EXPECT_TRUE(json::append_float(out, v));
    EXPECT_EQ(out, expected);
  }
}

TEST(Writer, EveryFiniteDoubleReadsBack) {
  // The fixed seed makes every run test the same values.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> decade(-9, 23);
  std::string out;
  for (int i = 0; i < 400000; ++i) {
    // Random bit patterns cover the whole range; scaled ones the plain-notation range and its edges.
    double v = std::bit_cast<double>(rng());
    // Odd iterations take a 53-bit fraction in [0,1) times a power of ten from 1e-9 to 1e23, which
    // straddles both switch points, 1e-6 and 1e21.
    if (i % 2) v = std::ldexp(static_cast<double>(rng() >> 11), -53) * std::pow(10.0, decade(rng));
    // Random bit patterns can be NaN or infinity; append_double refuses those, so they are
    // skipped.
    if (!std::isfinite(v)) continue;
    out.clear();
    ASSERT_TRUE(json::append_double(out, v));
    double back = 0;
    const auto r = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == out.data() + out.size()) << out;
    // Bits are compared, not values, so -0 read back as 0 would fail.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << out;
    const std::size_t e = out.find('e');
    if (e != std::string::npos) {
      // out[e + 2] is the first exponent digit after its sign.
      ASSERT_NE(out[e + 2], '0') << out;  // 1e-7, not 1e-07
    }
    ASSERT_EQ(out.find('E'), std::string::npos) << out;
    const double a = std::fabs(v);
    // Exponent form must appear exactly when the magnitude is nonzero and outside [1e-6, 1e21).
    ASSERT_EQ(e == std::string::npos, a == 0 || (a >= 1e-6 && a < 1e21)) << out;
    // Shortest: at most 17 significant digits (zeros that only place the point do not count).
    std::string digits;
    for (char c : out.substr(0, e))
      if (c >= '0' && c <= '9') digits += c;
    // Leading and trailing zeros are stripped, e.g. "0.0000015" leaves "15".
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    ASSERT_LE(digits.size(), 17u) << out;
  }
}

TEST(Writer, NonFiniteValuesAreRefused) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const auto& [v, error] : cases) {
    SCOPED_TRACE(error);
    std::string out;
    // A refused value appends nothing.
    EXPECT_FALSE(json::append_double(out, v));
    EXPECT_EQ(out, "");
    json::Writer w(out);
    w.begin_array();
    w.float64(1);
    // The cast to float keeps NaN and infinities non-finite.
    w.float32(static_cast<float>(v));
    w.end_array();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error(), error);
    // The Writer writes null in place of the refused value and records an error, so ok() is false
    // while the output stays well-formed.
    EXPECT_EQ(out, "[1,null]");  // still valid JSON
  }
}

TEST(Writer, StringEscaping) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"设备数据读取失败,é", R"("设备数据读取失败,é")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // a surrogate
      {"\xe8\xae", R"("\ufffd\ufffd")"},                  // truncated sequence
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(expected);
    std::string out;
    json::append_string(out, in);
    EXPECT_EQ(out, expected);
    // Every escaped result must parse back as JSON.
    EXPECT_TRUE(json::parse(out).ok());
  }
}

TEST(Writer, MapsAreSortedByKeyBytesAndRecordsKeepTheirOrder) {
  // Keys sort by byte value: "B" before "_" before "a", and "é", whose first byte is above ASCII,
  // comes last. Objects nested inside arrays are sorted too, and -0.0 writes as -0.
  auto parsed = json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"m":null},"B":true,"é":"x","_":2.5,"a1":-0.0})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(json::write(*parsed), R"({"B":true,"_":2.5,"a":{"m":null,"z":[{"x":2,"y":1}]},"a1":-0,"b":1,"é":"x"})");

  // Enough keys to leave the on-stack sort buffer.
  boost::json::object big;
  // Keys are inserted from 99 down, so sorting has to reorder all of them.
  for (int i = 99; i >= 0; --i) big[std::to_string(i)] = i;
  const std::string out = json::write(boost::json::value(big));
  // Byte order puts "10" and "11" before "2".
  EXPECT_EQ(out.substr(0, 24), R"({"0":0,"1":1,"10":10,"11)");
  EXPECT_EQ(out.substr(out.size() - 16), R"("98":98,"99":99})");

  std::string rec;
  // Unlike json::write on an object, the Writer keeps keys in the order of its calls ("z" before
  // "a").
  json::Writer w(rec);
  w.begin_object();
  w.key("z");
  w.int64(-1);
  w.key("a");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.uint64(18446744073709551615u);
  w.boolean(false);
  w.null();
  // raw inserts its text unchanged as one value, with commas placed around it like any other
  // value.
  w.raw(R"({"r":1})");
  w.string("s");
  w.end_array();
  w.key("m");
  w.float64(0.5);
  w.end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(rec, R"({"z":-1,"a":[{},[],18446744073709551615,false,null,{"r":1},"s"],"m":0.5})");
}

TEST(Writer, AnyValues) {
  const std::pair<json::Any, const char*> cases[] = {
      {json::Any{}, "null"},
      {json::Any{true}, "true"},
      {json::Any{std::int8_t{-5}}, "-5"},
      {json::Any{std::uint8_t{255}}, "255"},
      {json::Any{std::int16_t{-32768}}, "-32768"},
      {json::Any{std::uint32_t{4294967295u}}, "4294967295"},
      {json::Any{std::int64_t{INT64_MIN}}, "-9223372036854775808"},
      {json::Any{std::uint64_t{UINT64_MAX}}, "18446744073709551615"},
      {json::Any{1.1f}, "1.1"},
      {json::Any{1.1}, "1.1"},
      {json::Any{std::string("a<b")}, R"("a\u003cb")"},
      {json::Any{boost::json::value{{"b", 1}, {"a", 2}}}, R"({"a":2,"b":1})"},
  };
  for (const auto& [v, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(json::write(v), expected);
  }
}

}  // namespace
