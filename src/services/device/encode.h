#pragma once
// Write value encoding: an operation's value turned into the bytes written to the device, by the
// same data type names and byte orders that decoding reads.

#include "json/any.h"
#include "utils/result.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace services {

inline constexpr const char* kErrBcdInputEmpty = "Str2Bcd2byte传入字符串为空";

// Encodes `value` as data type `dateType`. The value may be a text, a double, a float or an
// int64; it is turned into text first (a double as its shortest plain decimal, 12.0 as "12") and
// the text is parsed by the type. The result's size is the number of bytes produced.
utils::Result<std::vector<std::uint8_t>> writeTypeConvertFromString(std::string_view dateType,
                                                                    const json::Any& value);

// Packs decimal digits two to a byte, first digit in the high nibble; an odd count gets a
// leading 0 ("123" gives 0x01 0x23).
utils::Result<std::vector<std::uint8_t>> Str2Bcd2byte(std::string_view inStr);

}  // namespace services
