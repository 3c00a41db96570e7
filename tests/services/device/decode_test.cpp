/*
 * Checks the decoders that turn device bytes into json values. buf2TypeValue decodes one byte run
 * by type name, or takes a single bit when an index is given. byteSwap, byteSwap64 and
 * byte2Bcd2Int are the helpers it uses. resultsConvert cuts a whole read response into per-tag
 * values, and bytes2TagBuf slices one tag's part of a response. Cases sit in tables, and each loop
 * labels failures with the type or case name. Errors match exactly, or by prefix when the expected
 * text ends in a comma.
 */
#include "services/device/decode.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fixtures::Bytes;
using fixtures::Tag;

// One decoding case. When index is set a single bit is read, and the expected value is then a
// uint8 0 or 1 rather than a value of the named type.
struct ValueCase {
  const char* type;
  Bytes bytes;
  std::optional<std::int64_t> index;
  json::Any want;
};

// Little-endian names read the bytes backwards: Int16LE FF FE is 0xFEFF, which is -257, and
// UInt16LE 01 02 is 0x0201, which is 513.
TEST(Buf2TypeValue, DecodesEveryTypeName) {
  using namespace std::string_literals;
  // A trailing '-' swaps 16-bit words. Int32BE- turns 00 01 00 02 into 00 02 00 01, so 131073
  // instead of 65538, and FF FE FF FF into FF FF FF FE, which is -2. LE- swaps the bytes inside
  // each word instead, so 02 00 01 00 also reads as 131073.
  const ValueCase cases[] = {
      {"Boolean", {0x01, 0x00}, {}, std::int64_t{1}},
      {"Boolean", {0x00, 0x01}, {}, std::int64_t{0}},  // the plain decoder tests the first byte
      {"Int8", {0xFF, 0x00}, {}, std::int8_t{-1}},
      {"UInt8", {0xFF, 0x00}, {}, std::uint8_t{255}},
      {"Int16BE", {0xFF, 0xFE}, {}, std::int16_t{-2}},
      {"UInt16BE", {0xFF, 0xFE}, {}, std::uint16_t{65534}},
      {"Int16LE", {0xFF, 0xFE}, {}, std::int16_t{-257}},
      {"UInt16LE", {0x01, 0x02}, {}, std::uint16_t{513}},
      {"Int16BE", {0xFF, 0xFE, 0x12, 0x34}, {}, std::int16_t{-2}},  // longer tag: leading bytes
      {"Int32BE", {0x00, 0x01, 0x00, 0x02}, {}, std::int32_t{65538}},
      {"Int32BE-", {0x00, 0x01, 0x00, 0x02}, {}, std::int32_t{131073}},
      {"Int32LE", {0x02, 0x00, 0x01, 0x00}, {}, std::int32_t{65538}},
      {"Int32LE-", {0x02, 0x00, 0x01, 0x00}, {}, std::int32_t{131073}},
      {"Int32BE-", {0xFF, 0xFE, 0xFF, 0xFF}, {}, std::int32_t{-2}},
      {"UInt32BE", {0xFF, 0xFF, 0xFF, 0xFE}, {}, std::uint32_t{4294967294u}},
      {"UInt32LE", {0xFE, 0xFF, 0xFF, 0xFF}, {}, std::uint32_t{4294967294u}},
      {"UInt32BE-", {0x00, 0x02, 0x00, 0x01}, {}, std::uint32_t{65538}},
      {"UInt32LE-", {0x01, 0x00, 0x02, 0x00}, {}, std::uint32_t{65538}},
      {"FloatBE", {0x41, 0x20, 0x00, 0x00}, {}, 10.0f},
      {"FloatBE-", {0x00, 0x00, 0x41, 0x20}, {}, 10.0f},
      {"FloatLE-", {0x20, 0x41, 0x00, 0x00}, {}, 10.0f},
      {"FloatLE", {0x00, 0x00, 0x20, 0x41}, {}, 10.0f},
      {"DoubleBE", {0x40, 0x24, 0, 0, 0, 0, 0, 0}, {}, 10.0},
      {"DoubleLE", {0, 0, 0, 0, 0, 0, 0x24, 0x40}, {}, 10.0},
      {"DoubleBE-", {0, 0, 0, 0, 0, 0, 0x40, 0x24}, {}, 10.0},
      {"DoubleLE-", {0x24, 0x40, 0, 0, 0, 0, 0, 0}, {}, 10.0},
      {"DoubleBE", {0x40, 0x24, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}, {}, 10.0},
      {"BCD", {0x09, 0x87}, {}, std::int64_t{987}},
      {"BCD", {0x1A}, {}, std::int64_t{110}},
      {"HEX", {0x0A, 0xFF}, {}, "0aff"s},
      {"String", {0x41, 0x42, 0x00, 0x43}, {}, "AB\0C"s},
      // Bits count from the least significant bit of the last byte, whatever the type name.
      {"Int16BE", {0x80, 0x01}, 0, std::uint8_t{1}},
      {"Int16BE", {0x80, 0x01}, 1, std::uint8_t{0}},
      {"Boolean", {0x80, 0x01}, 15, std::uint8_t{1}},
      {"NoSuchType", {0x00, 0x04}, 2, std::uint8_t{1}},
  };
  for (const auto& c : cases) {
    // Passing no index lets the type name choose the decoding. With an index the bit is taken
    // regardless of the name, which is why the NoSuchType row succeeds.
    auto got = services::buf2TypeValue(c.type, c.bytes, c.index);
    // ASSERT ends the whole test at the first failing row, so later rows are only reported once it
    // passes.
    ASSERT_TRUE(got.ok()) << c.type << ": " << got.error();
    // json::Any is visited as a std::variant further down, so this equality also needs the same
    // alternative: std::int16_t{-2} would not match std::int64_t{-2}.
    EXPECT_EQ(*got, c.want) << c.type << " index " << c.index.value_or(-1);
  }
}

struct ErrorCase {
  const char* type;
  Bytes bytes;
  std::optional<std::int64_t> index;
  std::string want;  // exact text, or a prefix when it ends in ','
};

// ASSERT_FALSE here returns only from this helper, so a row that wrongly succeeds is reported and
// the calling loop moves on.
void expectError(const utils::Result<json::Any>& got, const std::string& want, const std::string& what) {
  ASSERT_FALSE(got.ok()) << what;
  if (!want.empty() && want.back() == ',') {
    // rfind(want, 0) only looks for a match starting at position 0, so it returns 0 exactly when
    // the error text begins with want.
    EXPECT_EQ(got.error().rfind(want, 0), 0u) << what << ": " << got.error();
  } else {
    EXPECT_EQ(got.error(), want) << what;
  }
}

// Type names are matched case-sensitively, so int16be is as unknown as Int64.
TEST(Buf2TypeValue, RefusesWhatItCannotDecode) {
  const Bytes eight(8, 0);
  const Bytes sixteen(16, 0);
  // A bit index must lie in 0 to 8*size-1. Index 16 is one past two bytes, -1 is below the range,
  // and with no bytes no index fits.
  const ErrorCase cases[] = {
      {"Int16BE", {0x00, 0x01}, 16, services::kErrBitIndex},
      {"Int16BE", {0x00, 0x01}, -1, services::kErrBitIndex},
      {"Int16BE", {}, 0, services::kErrBitIndex},
      {"Int64", {0x00, 0x01}, {}, services::kErrUnknownReturnType},
      {"int16be", {0x00, 0x01}, {}, services::kErrUnknownReturnType},
      {"DoubleBE-", sixteen, {}, services::kErrByteSwap64},
      {"DoubleLE-", {0, 0, 0, 0}, {}, services::kErrByteSwap64},
      {"FloatBE-", {}, {}, services::kErrByteSwapEmpty},
      {"Int32BE", {0x00, 0x01}, {}, "数据转换,"},
      {"Int32LE-", {0x00, 0x01}, {}, "数据转换,"},
      {"DoubleBE", {0, 0, 0, 0}, {}, "数据转换,"},
      {"Int16LE", {0x01}, {}, "数据转换,"},
      {"Boolean", {}, {}, "数据转换,"},
      {"BCD", {}, {}, services::kErrBcdEmpty},
  };
  for (const auto& c : cases) expectError(services::buf2TypeValue(c.type, c.bytes, c.index), c.want, c.type);
  // This is the eight-byte counterpart of the sixteen-byte row: a swapped double takes exactly one
  // double's worth of bytes.
  ASSERT_TRUE(services::buf2TypeValue("DoubleBE-", eight, {}).ok());
}

// byteSwap works on 4-byte groups and swaps their two halves, so 1 2 3 4 becomes 3 4 1 2. The tail
// 9 10 is shorter than a group and is dropped, so three bytes give an empty result, while an empty
// input is an error.
TEST(ByteSwap, RearrangesWholeGroupsOnly) {
  EXPECT_EQ(*services::byteSwap(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), (Bytes{3, 4, 1, 2, 7, 8, 5, 6}));
  EXPECT_EQ(*services::byteSwap(Bytes{1, 2, 3}), Bytes{});
  EXPECT_EQ(services::byteSwap(Bytes{}).error(), services::kErrByteSwapEmpty);

  // byteSwap64 reverses the order of the four 2-byte words in eight bytes and keeps each word's
  // byte order: 0 1|2 3|4 5|6 7 becomes 6 7|4 5|2 3|0 1.
  EXPECT_EQ(*services::byteSwap64(Bytes{0, 1, 2, 3, 4, 5, 6, 7}), (Bytes{6, 7, 4, 5, 2, 3, 0, 1}));
  // Every other length is refused, including 16, a multiple of eight.
  for (std::size_t n : {0u, 4u, 7u, 9u, 16u}) {
    EXPECT_EQ(services::byteSwap64(Bytes(n, 1)).error(), services::kErrByteSwap64) << n;
  }
}

// Each nibble is written as its decimal value and the pieces are joined as digits. So 0xAF gives
// 10 then 15, which is 1015, and 0x1A gives 110; nibbles above 9 are not refused.
TEST(Byte2Bcd2Int, JoinsNibblesUpToTheSignedLimit) {
  EXPECT_EQ(*services::byte2Bcd2Int(Bytes{0x12, 0x34}), 1234);
  EXPECT_EQ(*services::byte2Bcd2Int(Bytes{0x00, 0x25}), 25);
  EXPECT_EQ(*services::byte2Bcd2Int(Bytes{0xAF}), 1015);
  // The twenty digits 09223372036854775807 are exactly the int64 maximum, and setting the last
  // nibble to 8 goes one past it.
  const Bytes max{0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07};
  EXPECT_EQ(*services::byte2Bcd2Int(max), 9223372036854775807);
  Bytes over = max;
  over.back() = 0x08;
  EXPECT_EQ(services::byte2Bcd2Int(over).error(), services::kErrBcdRange);
  EXPECT_EQ(services::byte2Bcd2Int(Bytes(12, 0x00)).value(), 0);  // leading zeros are fine
  // Empty input is an error, not zero.
  EXPECT_EQ(services::byte2Bcd2Int(Bytes{}).error(), services::kErrBcdEmpty);
}

// Collects each returned tag's Value in order, so a whole result can be compared with one
// EXPECT_EQ.
std::vector<json::Any> values(const std::vector<models::Tag>& tags) {
  std::vector<json::Any> out;
  for (const auto& t : tags) out.push_back(t.Value);
  return out;
}

// Registers take two bytes per offset counted from the first tag, so offset 103 reads bytes 6 and
// 7, and the 0x5555 at 102 belongs to no tag. Bit areas 1 and 2 take one bit per offset, least
// significant first, so offset 9 is bit 1 of the second byte.
TEST(ResultsConvert, CutsEachTagOutOfTheResponse) {
  struct Case {
    const char* name;
    std::vector<models::Tag> tags;
    Bytes response;
    std::vector<json::Any> want;
  };
  // Response bit 0 belongs to the first tag's offset: with coils at 10, 11 and 12 and a response
  // of 0x05 = 0b101, the values are 1, 0 and 1.
  const Case cases[] = {
      {"coils from a start of 10",
       {Tag("Boolean", 1, 10), Tag("Boolean", 1, 11), Tag("Boolean", 1, 12)},
       {0x05},
       {std::int64_t{1}, std::int64_t{0}, std::int64_t{1}}},
      {"discrete inputs across a byte boundary",
       {Tag("UInt8", 2, 0), Tag("UInt8", 2, 9)},
       {0x01, 0x02},
       {std::uint8_t{1}, std::uint8_t{1}}},
      {"registers with a gap",
       {Tag("Int16BE", 3, 100), Tag("Int16BE", 3, 101), Tag("Int16BE", 3, 103)},
       {0x00, 0x01, 0xFF, 0xFE, 0x55, 0x55, 0x80, 0x00},
       {std::int16_t{1}, std::int16_t{-2}, std::int16_t{-32768}}},
      {"bit tags on one register",
       {Tag("Boolean", 3, 7, 0, 0), Tag("Boolean", 3, 7, 0, 8), Tag("Boolean", 3, 7, 0, 9)},
       {0x01, 0x01},
       {std::uint8_t{1}, std::uint8_t{1}, std::uint8_t{0}}},
      {"a flag in a holding register holding 1 reads as set",
       {Tag("Boolean", 3, 0), Tag("Boolean", 4, 1), Tag("Boolean", 3, 2)},
       {0x00, 0x01, 0x01, 0x00, 0x00, 0x00},
       {std::int64_t{1}, std::int64_t{1}, std::int64_t{0}}},
      {"a byte tag on a register keeps the high byte",
       {Tag("UInt8", 3, 0)},
       {0x00, 0x07},
       {std::uint8_t{0}}},
      {"input registers of word-swapped floats",
       {Tag("FloatBE-", 4, 0), Tag("FloatBE-", 4, 2)},
       {0x00, 0x00, 0x41, 0x20, 0x00, 0x00, 0xC1, 0x20},
       {10.0f, -10.0f}},
  };
  for (const auto& c : cases) {
    // In register areas a Boolean tag reads 1 when either byte is set (00 01 and 01 00), unlike
    // the plain Boolean decoder. A UInt8 tag on a register keeps the first, high byte.
    auto got = services::resultsConvert(c.tags, c.response);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(values(*got), c.want) << c.name;
    // Results come back as new tags, so the input vector must still hold null values afterwards.
    EXPECT_TRUE(json::is_null(c.tags.front().Value)) << c.name << ": the input tags stay untouched";
  }
}

// One tag that cannot be decoded fails the call, with no partial results.
TEST(ResultsConvert, FailsTheWholeGroup) {
  struct Case {
    const char* name;
    std::vector<models::Tag> tags;
    Bytes response;
    std::string want;  // exact, or a prefix when it ends in ','
  };
  // Two Int16BE tags need four bytes but get three. A coil at offset 8 needs a second byte. Eight
  // registers give sixteen bytes, which byteSwap64 refuses.
  const Case cases[] = {
      {"empty response", {Tag("Int16BE", 3, 0)}, {}, services::kErrEmptyResponse},
      {"no tags", {}, {0x00, 0x01}, services::kErrEmptyTags},
      {"register tag past the end", {Tag("Int16BE", 3, 0), Tag("Int16BE", 3, 1)}, {0, 1, 2}, "数据转换,"},
      {"coil past the end", {Tag("Boolean", 1, 0), Tag("Boolean", 1, 8)}, {0xFF}, "数据转换,"},
      {"negative length", {Tag("String", 3, 0, -1)}, {0, 1}, "数据转换,"},
      {"unknown type", {Tag("Int64", 3, 0), Tag("Int64", 3, 1)}, {0, 1, 0, 2}, services::kErrUnknownReturnType},
      {"swapped double of 8 registers", {Tag("DoubleBE-", 3, 0, 8)}, Bytes(16, 0), services::kErrByteSwap64},
      {"bit index past the register", {Tag("Int16BE", 3, 0, 0, 0), Tag("Int16BE", 3, 0, 0, 16)}, {0, 1},
       services::kErrBitIndex},
  };
  for (const auto& c : cases) {
    auto got = services::resultsConvert(c.tags, c.response);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.want.back() == ',') {
      EXPECT_EQ(got.error().rfind(c.want, 0), 0u) << c.name << ": " << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want) << c.name;
    }
  }
}

// bytes2TagBuf takes a tag, the response and a half-open range, counted in bytes for registers and
// in bits for coils; a range reaching past either end is refused.
TEST(Bytes2TagBuf, RefusesRangesOutsideTheResponse) {
  const Bytes b{0xF0, 0x0F};
  const auto reg = Tag("Int16BE", 3, 0);
  const auto coil = Tag("Boolean", 1, 0);
  EXPECT_EQ(services::bytes2TagBuf(reg, {}, 0, 2).error(), services::kErrEmptyTagBuffer);
  EXPECT_FALSE(services::bytes2TagBuf(reg, b, 1, 3).ok());
  EXPECT_FALSE(services::bytes2TagBuf(reg, b, -1, 1).ok());
  EXPECT_FALSE(services::bytes2TagBuf(coil, b, 10, 17).ok());
  // Coil bits are unpacked to one byte each. F0 0F spread least significant bit first is 0000 1111
  // 1111 0000, and positions 2 to 15 keep fourteen of them.
  auto bits = services::bytes2TagBuf(coil, b, 2, 16);
  ASSERT_TRUE(bits.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(bits->span().begin(), bits->span().end()),
            (Bytes{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  // Long bit runs no longer fit inline.
  const Bytes many(10, 0xFF);
  // Ten bytes hold 80 bits, so the range 3 to 80 yields 77 entries, the last being bit 7 of the
  // final 0xFF.
  auto run = services::bytes2TagBuf(coil, many, 3, 80);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->span().size(), 77u);
  EXPECT_EQ(run->span()[76], 1);
}

}  // namespace
