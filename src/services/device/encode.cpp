#include "services/device/encode.h"

#include "json/plain.h"
#include "services/device/byte_order.h"
#include "utils/data_type.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace services {
namespace {

using utils::DataType;
using Bytes = std::vector<std::uint8_t>;

std::string parseError(std::string_view text, const char* why) {
  return "parsing \"" + std::string(text) + "\": " + why;
}

// Shortest plain decimal that reads back to `v` (12 for 12.0, never an exponent).
template <class F>
std::string floatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];  // the longest plain double (about 1.8e308) has 309 integer digits
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The value as the text the type parsers read, or nothing for a kind that has no text form.
std::optional<std::string> valueText(const json::Any& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* d = std::get_if<double>(&value)) return floatText(*d);
  if (const auto* f = std::get_if<float>(&value)) return floatText(*f);
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  return std::nullopt;
}

// Base-10 integer within [lo, hi]; a leading sign only where negative values exist.
utils::Result<std::int64_t> parseInteger(std::string_view text, std::int64_t lo, std::uint64_t hi) {
  std::string_view digits = text;
  bool negative = false;
  if (lo < 0 && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return utils::Err(parseError(text, "invalid syntax"));
  }
  std::uint64_t magnitude = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(lo + 1)) + 1 : hi;
  if (r.ec != std::errc{} || magnitude > limit) return utils::Err(parseError(text, "value out of range"));
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// Decimal or scientific text, or infinity / not-a-number, rounded to the nearest F. A value beyond
// F's range is refused; one too small for F becomes zero.
template <class F>
utils::Result<F> parseFloat(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  // from_chars takes a '-' of its own but no '+': "+-1" and "++1" are not numbers.
  if (body.empty() || (text[0] == '+' && (body[0] == '+' || body[0] == '-'))) {
    return utils::Err(parseError(text, "invalid syntax"));
  }
  const char* end = body.data() + body.size();
  F v{};
  const auto r = std::from_chars(body.data(), end, v);
  if (r.ptr != end) return utils::Err(parseError(text, "invalid syntax"));
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow like overflow: tell them apart on the widest type, and for
    // texts beyond even that by the sign of the exponent.
    long double wide = 0;
    const bool underflow = std::from_chars(body.data(), end, wide).ec == std::errc{}
                               ? std::fabs(wide) < 1
                               : body.find("e-") != std::string_view::npos ||
                                     body.find("E-") != std::string_view::npos;
    if (!underflow) return utils::Err(parseError(text, "value out of range"));
    v = body[0] == '-' ? -F{0} : F{0};
  } else if (r.ec != std::errc{}) {
    return utils::Err(parseError(text, "invalid syntax"));
  }
  return v;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

utils::Result<Bytes> hexBytes(std::string_view text) {
  if (text.size() % 2 != 0) return utils::Err("odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int d = hexDigit(text[i]);
    if (d < 0) return utils::Err(std::string("invalid hex digit '") + text[i] + "'");
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | d);
  }
  return out;
}

std::optional<bool> parseFlag(std::string_view text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Text parsed as a value of V, laid out on the wire in the byte order of `type`.
template <class V>
utils::Result<Bytes> encodeNumber(std::string_view text, DataType type) {
  std::uint64_t bits = 0;
  if constexpr (std::is_floating_point_v<V>) {
    auto v = parseFloat<V>(text);
    if (!v) return utils::Err(v.error());
    using Bits = std::conditional_t<sizeof(V) == 4, std::uint32_t, std::uint64_t>;
    bits = std::bit_cast<Bits>(*v);
  } else {
    auto v = parseInteger(text, std::numeric_limits<V>::min(), std::numeric_limits<V>::max());
    if (!v) return utils::Err(v.error());
    bits = static_cast<std::make_unsigned_t<V>>(*v);
  }
  const auto order = byteOrder(type);
  Bytes out(order.size());
  scatterBytes(bits, order, out.data());
  return out;
}

// The bytes of `text` as `type`, or the reason the text is refused.
utils::Result<Bytes> encodeText(DataType type, std::string_view text) {
  if (auto v = visitNumeric(type, [&](auto id) { return encodeNumber<typename decltype(id)::type>(text, type); })) {
    return std::move(*v);
  }
  switch (type) {
    case DataType::Boolean: {
      const auto flag = parseFlag(text);
      if (!flag) return utils::Err(parseError(text, "invalid syntax"));
      return Bytes{static_cast<std::uint8_t>(*flag ? 1 : 0)};
    }
    case DataType::BCD:
      return Str2Bcd2byte(text);
    case DataType::HEX:
      return hexBytes(text);
    default:  // "String"; the numeric types are encoded above
      return Bytes(text.begin(), text.end());
  }
}

}  // namespace

utils::Result<Bytes> writeTypeConvertFromString(std::string_view dateType, const json::Any& value) {
  const auto text = valueText(value);
  if (!text) {
    return utils::Err(std::string("写入命令,值转换,无相应的数据类型:") + json::kind_name(value));
  }
  const auto type = utils::ParseDataType(dateType);
  if (!type) return utils::Err("writeTypeConvertFromString无相应类型:" + std::string(dateType));

  auto bytes = encodeText(*type, *text);
  if (bytes) return bytes;
  // Only some types name the reason; the texts are what the platform shows the operator.
  std::string msg = "modbus:写入类型转换失败:" + json::plain(value) + "到" + std::string(dateType);
  if (*type == DataType::BCD || *type == DataType::HEX || *type == DataType::UInt16BE) {
    msg += ":" + bytes.error();
  }
  return utils::Err(std::move(msg));
}

utils::Result<Bytes> Str2Bcd2byte(std::string_view inStr) {
  if (inStr.empty()) return utils::Err(kErrBcdInputEmpty);
  const bool pad = inStr.size() % 2 != 0;
  Bytes out((inStr.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < inStr.size(); ++i) {
    const char c = inStr[i];
    if (c < '0' || c > '9') return utils::Err(parseError(std::string_view(&inStr[i], 1), "invalid syntax"));
    const std::size_t digit = i + (pad ? 1 : 0);  // position after the leading 0
    const auto nibble = static_cast<std::uint8_t>(c - '0');
    out[digit / 2] |= digit % 2 == 0 ? static_cast<std::uint8_t>(nibble << 4) : nibble;
  }
  return out;
}

}  // namespace services
