/*
 * Checks writeTypeConvertFromString, which turns a json string, double, float or int64 into the
 * bytes a value of a named type is written with, and the BCD packer Str2Bcd2byte. Accepted and
 * refused inputs sit in tables, and refusals are compared as whole operator texts. Two round-trip
 * tests then feed the encoded bytes back through buf2TypeValue. They show that boundary numbers,
 * infinities and negative zero come back from a write and a read unchanged.
 */
#include "services/device/decode.h"
#include "services/device/encode.h"

#include "fixtures.h"
#include "json/plain.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using fixtures::Bytes;
using namespace std::string_literals;

// Copies the characters of s as bytes, for the expected String encodings.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct EncodeCase {
  const char* type;
  json::Any value;
  Bytes want;
};

TEST(WriteTypeConvertFromString, EncodesEveryTypeName) {
  // Float and double text may use an exponent (1E1, 1e-50), while Int16BE text may not. A value
  // too small for the type becomes zero, keeping its sign for -1e-400, whereas one too large, such
  // as 1e39 for a float, is refused. BCD pads an odd digit count, so 987 becomes 09 87.
  const EncodeCase cases[] = {
      {"Boolean", "true"s, {0x01}},
      {"Boolean", "F"s, {0x00}},
      {"Boolean", 1.0, {0x01}},
      {"Int8", "-128"s, {0x80}},
      {"UInt8", 255.0, {0xFF}},
      {"Int16BE", -2.0, {0xFF, 0xFE}},
      {"Int16BE", "+5"s, {0x00, 0x05}},
      {"Int16LE", -2.0, {0xFE, 0xFF}},
      {"UInt16BE", std::int64_t{513}, {0x02, 0x01}},
      {"UInt16LE", 513.0, {0x01, 0x02}},
      {"Int32BE", 65538.0, {0x00, 0x01, 0x00, 0x02}},
      {"Int32LE", 65538.0, {0x02, 0x00, 0x01, 0x00}},
      {"Int32BE-", 65538.0, {0x00, 0x02, 0x00, 0x01}},
      {"Int32LE-", 65538.0, {0x01, 0x00, 0x02, 0x00}},
      {"UInt32BE", "4294967295"s, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"UInt32LE", 65538.0, {0x02, 0x00, 0x01, 0x00}},
      {"UInt32BE-", 65538.0, {0x00, 0x02, 0x00, 0x01}},
      {"UInt32LE-", 65538.0, {0x01, 0x00, 0x02, 0x00}},
      {"FloatBE", 10.0, {0x41, 0x20, 0x00, 0x00}},
      {"FloatLE", 10.0, {0x00, 0x00, 0x20, 0x41}},
      {"FloatBE-", 10.0, {0x00, 0x00, 0x41, 0x20}},
      {"FloatLE-", 10.0, {0x20, 0x41, 0x00, 0x00}},
      {"FloatBE", 2.5f, {0x40, 0x20, 0x00, 0x00}},
      {"FloatBE", "-inf"s, {0xFF, 0x80, 0x00, 0x00}},
      {"FloatBE", "1e-50"s, {0x00, 0x00, 0x00, 0x00}},  // too small for a float: zero
      {"FloatBE", "1E1"s, {0x41, 0x20, 0x00, 0x00}},
      {"DoubleBE", 10.0, {0x40, 0x24, 0, 0, 0, 0, 0, 0}},
      {"DoubleLE", 10.0, {0, 0, 0, 0, 0, 0, 0x24, 0x40}},
      {"DoubleBE-", 10.0, {0, 0, 0, 0, 0, 0, 0x40, 0x24}},
      {"DoubleLE-", 10.0, {0x24, 0x40, 0, 0, 0, 0, 0, 0}},
      {"DoubleBE", "-1e-400"s, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"BCD", "12"s, {0x12}},
      {"BCD", 987.0, {0x09, 0x87}},
      {"HEX", "0aFF"s, {0x0A, 0xFF}},
      {"HEX", ""s, {}},
      {"String", "AB"s, {0x41, 0x42}},
      {"String", 12.5, text("12.5")},
      {"String", 12.0, text("12")},
      {"String", 1e21, text("1000000000000000000000")},
      {"String", 1e-7, text("0.0000001")},
  };
  // A double headed for String is written as plain decimal digits: 12.0 gives "12", 1e21 gives all
  // 22 digits, and 1e-7 gives "0.0000001".
  for (const auto& c : cases) {
    auto got = services::writeTypeConvertFromString(c.type, c.value);
    // json::plain renders the input value for the failure message.
    ASSERT_TRUE(got.ok()) << c.type << " " << json::plain(c.value) << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.type << " " << json::plain(c.value);
  }
}

struct RefuseCase {
  const char* type;
  json::Any value;
  std::string want;
};

TEST(WriteTypeConvertFromString, RefusesWithTheOperatorTexts) {
  const std::string conv = "modbus:写入类型转换失败:";
  // Each refusal gives the value's text and the type name after the shared prefix. Only some paths
  // add a parser detail, which is why -1 reads differently for UInt16LE and UInt16BE. A json bool,
  // a null and an int32 are refused by their kind, even for Boolean.
  const RefuseCase cases[] = {
      {"Int16BE", 12.5, conv + "12.5到Int16BE"},
      {"Int16BE", "1e3"s, conv + "1e3到Int16BE"},
      {"Int16BE", ""s, conv + "到Int16BE"},
      {"Int8", "128"s, conv + "128到Int8"},
      {"UInt8", 256.0, conv + "256到UInt8"},
      {"UInt16LE", -1.0, conv + "-1到UInt16LE"},
      {"UInt16BE", -1.0, conv + "-1到UInt16BE:parsing \"-1\": invalid syntax"},
      {"UInt16BE", 70000.0, conv + "70000到UInt16BE:parsing \"70000\": value out of range"},
      {"Int32BE-", "abc"s, conv + "abc到Int32BE-"},
      {"Int32BE", 2147483648.0, conv + "2147483648到Int32BE"},
      {"UInt32BE", "+1"s, conv + "+1到UInt32BE"},
      {"Int16BE", "+-1"s, conv + "+-1到Int16BE"},
      {"FloatBE", "1e39"s, conv + "1e39到FloatBE"},
      {"FloatBE", "+-1"s, conv + "+-1到FloatBE"},
      {"FloatBE", "1.5x"s, conv + "1.5x到FloatBE"},
      {"DoubleBE", "1e309"s, conv + "1e309到DoubleBE"},
      {"Boolean", "yes"s, conv + "yes到Boolean"},
      {"Boolean", true, "写入命令,值转换,无相应的数据类型:bool"},
      {"Int16BE", json::Any{}, "写入命令,值转换,无相应的数据类型:<nil>"},
      {"Int16BE", std::int32_t{5}, "写入命令,值转换,无相应的数据类型:int32"},
      {"BCD", "-5"s, conv + "-5到BCD:parsing \"-\": invalid syntax"},
      {"BCD", "1.5"s, conv + "1.5到BCD:parsing \".\": invalid syntax"},
      {"BCD", ""s, conv + "到BCD:" + services::kErrBcdInputEmpty},
      {"HEX", "abc"s, conv + "abc到HEX:odd length hex string"},
      {"HEX", "0g"s, conv + "0g到HEX:invalid hex digit 'g'"},
      {"Int64", 1.0, "writeTypeConvertFromString无相应类型:Int64"},
      {"int16be", 1.0, "writeTypeConvertFromString无相应类型:int16be"},
  };
  for (const auto& c : cases) {
    auto got = services::writeTypeConvertFromString(c.type, c.value);
    ASSERT_FALSE(got.ok()) << c.type << " " << json::plain(c.value);
    EXPECT_EQ(got.error(), c.want) << c.type << " " << json::plain(c.value);
  }
}

// Digits are packed two per byte from the right, so an odd count gets a leading zero nibble: 123
// becomes 01 23.
TEST(Str2Bcd2byte, PacksTwoDigitsPerByte) {
  EXPECT_EQ(*services::Str2Bcd2byte("1234"), (Bytes{0x12, 0x34}));
  EXPECT_EQ(*services::Str2Bcd2byte("123"), (Bytes{0x01, 0x23}));
  EXPECT_EQ(*services::Str2Bcd2byte("7"), (Bytes{0x07}));
  EXPECT_EQ(services::Str2Bcd2byte("").error(), services::kErrBcdInputEmpty);
  // The error names only the offending character, the same detail that the BCD refusals above
  // quote for '-' and '.'.
  EXPECT_EQ(services::Str2Bcd2byte("12a4").error(), "parsing \"a\": invalid syntax");
}

// Every number written to a device must read back as the same number.
TEST(EncodeDecode, RoundTripsBoundaryValues) {
  // Each family lists type names that share one value range, so every value is tried with every
  // byte order.
  struct Family {
    std::vector<const char*> types;
    std::vector<std::string> values;
  };
  // std::to_chars with no format gives the shortest text that reads back as the same value, using
  // an exponent when that is shorter, such as 3.4028235e+38 for the float maximum.
  const auto f = [](auto v) {
    char buf[64];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  const Family families[] = {
      {{"Int8"}, {"-128", "-1", "0", "127"}},
      {{"UInt8"}, {"0", "1", "255"}},
      {{"Int16BE", "Int16LE"}, {"-32768", "-1", "0", "1", "32767"}},
      {{"UInt16BE", "UInt16LE"}, {"0", "1", "256", "65535"}},
      {{"Int32BE", "Int32LE", "Int32BE-", "Int32LE-"}, {"-2147483648", "-65538", "-1", "0", "2147483647"}},
      {{"UInt32BE", "UInt32LE", "UInt32BE-", "UInt32LE-"}, {"0", "65538", "4294967295"}},
      {{"FloatBE", "FloatLE", "FloatBE-", "FloatLE-"},
       {f(F::max()), f(F::lowest()), f(F::min()), f(F::denorm_min()), "0", "-0", "10.5", "inf", "-inf"}},
      {{"DoubleBE", "DoubleLE", "DoubleBE-", "DoubleLE-"},
       {f(D::max()), f(D::lowest()), f(D::min()), f(D::denorm_min()), "0.1", "-0", "Infinity"}},
  };
  for (const auto& family : families) {
    for (const char* type : family.types) {
      for (const auto& text : family.values) {
        // Every value is sent as text, so the string parser is exercised at the limits of each
        // type.
        auto bytes = services::writeTypeConvertFromString(type, json::Any{text});
        ASSERT_TRUE(bytes.ok()) << type << " " << text << ": " << bytes.error();
        auto back = services::buf2TypeValue(type, *bytes, std::nullopt);
        ASSERT_TRUE(back.ok()) << type << " " << text;
        // The decoded value printed plainly reads back as the number written.
        double want = 0;
        // Parses the same text as a double to get the number expected back.
        std::from_chars(text.data(), text.data() + text.size(), want);
        if (text == "inf" || text == "Infinity") want = D::infinity();
        if (text == "-inf") want = -D::infinity();
        // Any arithmetic alternative is widened to double. Anything else yields NaN, which never
        // compares equal, so a result of the wrong kind fails the check below.
        const double got = std::visit(
            [](const auto& v) -> double {
              if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>) return static_cast<double>(v);
              return std::nan("");
            },
            *back);
        // Float types are rounded to float first. The text 3.4028235e+38 parsed as a double lies
        // slightly off the float maximum, and only after the cast does it equal what FloatBE
        // decodes.
        if (std::string(type).rfind("Float", 0) == 0) want = static_cast<float>(want);
        EXPECT_EQ(got, want) << type << " " << text;
        // EXPECT_EQ treats -0 and 0 as equal, so the sign bit is compared separately to catch a
        // lost negative zero.
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << type << " " << text;
      }
    }
  }
}

// A JSON number arrives as a double: it is written by its plain decimal digits, never in exponent
// form, so large integral doubles still reach the integer types.
TEST(EncodeDecode, JsonNumbersUseTheirPlainDigits) {
  // The exponent form would meet the integer parser's refusal shown for 1e3 on Int16BE. The plain
  // digits 4294967295 fit UInt32BE exactly.
  auto bytes = services::writeTypeConvertFromString("UInt32BE", json::Any{4294967295.0});
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // The double maximum has 309 plain digits and still comes back bit for bit through DoubleBE.
  auto big = services::writeTypeConvertFromString("DoubleBE", json::Any{std::numeric_limits<double>::max()});
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(std::get<double>(*services::buf2TypeValue("DoubleBE", *big, std::nullopt)),
            std::numeric_limits<double>::max());
}

}  // namespace
