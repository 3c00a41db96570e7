#pragma once
// Register value decoding: a read response cut into tags and decoded by data type. The decoded
// value is a json::Any holding int8/uint8/int16/uint16/int32/uint32/int64, float, double or text;
// a bit read with an index is a uint8 0 or 1.

#include "json/any.h"
#include "models/tag.h"
#include "services/device/tag_bytes.h"
#include "utils/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace services {

inline constexpr const char* kErrEmptyResponse = "数据转换.返回结果为空";
inline constexpr const char* kErrEmptyTags = "数据转换.点表数据为空";
inline constexpr const char* kErrEmptyTagBuffer = "bytes2StringArray转化失败";
inline constexpr const char* kErrBitIndex = "根据下标读取数据失败,读取数据长度不存在对应下标";
inline constexpr const char* kErrUnknownReturnType = "无相应返回类型";
inline constexpr const char* kErrByteSwapEmpty = "byteSwap,buffer为空";
inline constexpr const char* kErrByteSwap64 = "byteSwap64,buffer为空";
inline constexpr const char* kErrBcdEmpty = "bytes转BCD(8421码)转十进制数,字节数组为空";
inline constexpr const char* kErrBcdRange = "bytes转BCD(8421码)转十进制数,超出64位整数范围";

// Decodes the response of one planned read. `tags` are the group's tags (one data type and area,
// ascending Offset; pass them by move to avoid a copy); each gets its Value, in the same order.
// The first tag that cannot be decoded fails the whole call. Coils and discrete inputs count
// bits from the first tag's Offset, holding and input registers two bytes per register.
// A "Boolean" without Index on a register is 1 when its whole first register is non-zero.
utils::Result<std::vector<models::Tag>> resultsConvert(std::vector<models::Tag> tags,
                                                        std::span<const std::uint8_t> response);
// resultsConvert without copying the tags, over a planned read's list of the device's tags: one
// value per tag of `tags`, appended to `values` in the same order; on an error (the same as
// resultsConvert's) nothing is appended.
utils::Status decodeValues(std::span<const models::Tag* const> tags, std::span<const std::uint8_t> response,
                           std::vector<json::Any>& values);

// The bytes of `tag` at positions beginIndex .. endIndex - 1 of the response `b`: bits for
// areas 1 and 2, bytes otherwise. A range outside the response is an error.
utils::Result<TagBytes> bytes2TagBuf(const models::Tag& tag, std::span<const std::uint8_t> b,
                                     std::int64_t beginIndex, std::int64_t endIndex);

// Decodes a tag's bytes by data type name. With `index`, returns bit `index` of the bytes read as
// one big-endian number (bit 0 = least significant bit of the last byte), whatever the type.
utils::Result<json::Any> buf2TypeValue(std::string_view tagType, std::span<const std::uint8_t> bs,
                                       std::optional<std::int64_t> index);

// Every complete four-byte group w0 w1 w2 w3 becomes w2 w3 w0 w1; trailing bytes are dropped.
utils::Result<std::vector<std::uint8_t>> byteSwap(std::span<const std::uint8_t> bsParam);
// Exactly eight bytes w0..w7 become w6 w7 w4 w5 w2 w3 w0 w1.
utils::Result<std::vector<std::uint8_t>> byteSwap64(std::span<const std::uint8_t> buffer);
// Packed BCD, high nibble first; a nibble above 9 counts as the two digits 10..15.
utils::Result<std::int64_t> byte2Bcd2Int(std::span<const std::uint8_t> b);

}  // namespace services
