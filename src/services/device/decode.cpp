#include "services/device/decode.h"

#include "services/device/byte_order.h"
#include "services/device/saturating.h"
#include "utils/data_type.h"

#include <bit>
#include <string>
#include <type_traits>

namespace services {
namespace {

using utils::DataType;
using Bytes = std::span<const std::uint8_t>;

bool isBitArea(std::int64_t area) {
  return area == models::kAreaCoil || area == models::kAreaDiscreteInput;
}

bool isRegisterArea(std::int64_t area) {
  return area == models::kAreaHoldingRegister || area == models::kAreaInputRegister;
}

utils::Error tooShort(DataType type, std::size_t need, std::size_t have) {
  return utils::Err("数据转换," + std::string(utils::DataTypeName(type)) + "需要" +
                    std::to_string(need) + "字节,实际" + std::to_string(have) + "字节");
}

// The value bits of a fixed-size numeric type, or an error when the bytes do not fit it.
utils::Result<std::uint64_t> word(DataType type, Bytes bs) {
  const auto order = byteOrder(type);
  // The "-" forms rearrange the bytes first: the 32-bit ones every whole group of four (an empty
  // tag fails that step), the 64-bit ones exactly eight.
  if (isSwapped64(order)) {
    if (bs.size() != 8) return utils::Err(kErrByteSwap64);
  } else if (isSwapped32(order) && bs.empty()) {
    return utils::Err(kErrByteSwapEmpty);
  }
  if (bs.size() < order.size()) return tooShort(type, order.size(), bs.size());
  return gatherBytes(bs.data(), order);
}

// The number of C++ type V whose value bits are `w`.
template <class V>
V fromBits(std::uint64_t w) {
  if constexpr (std::is_same_v<V, float>) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(w));
  } else if constexpr (std::is_same_v<V, double>) {
    return std::bit_cast<double>(w);
  } else {
    return static_cast<V>(w);
  }
}

template <class V>
utils::Result<json::Any> number(DataType type, Bytes bs) {
  auto w = word(type, bs);
  if (!w) return utils::Err(w.error());
  return json::Any{fromBits<V>(*w)};
}

// The common case of a poll, decoded in place without intermediate results: a fixed-size number in
// registers, no bit index, its bytes inside the response and of a size word() accepts. False
// leaves the tag to the general path (which also words every error).
bool decodeRegisterNumber(const models::Tag& tag, std::optional<DataType> type, std::span<const std::size_t> order,
                          std::int64_t begin, std::int64_t end, Bytes response, json::Any& value) {
  if (!type || order.empty() || tag.Index || !isRegisterArea(tag.Area)) return false;
  if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > response.size()) return false;
  const auto size = static_cast<std::size_t>(end - begin);
  if (size < order.size() || (isSwapped64(order) && size != 8)) return false;
  const std::uint64_t w = gatherBytes(response.data() + begin, order);
  visitNumeric(*type, [&](auto id) {
    using V = typename decltype(id)::type;
    value.template emplace<V>(fromBits<V>(w));
    return 0;
  });
  return true;
}

utils::Result<json::Any> bit(Bytes bs, std::int64_t i) {
  if (i < 0 || static_cast<std::uint64_t>(i / 8) >= bs.size()) return utils::Err(kErrBitIndex);
  const std::uint8_t byte = bs[bs.size() - 1 - static_cast<std::size_t>(i / 8)];
  return json::Any{static_cast<std::uint8_t>((byte >> (i % 8)) & 1u)};
}

std::string hexText(Bytes bs) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(bs.size() * 2, '\0');
  for (std::size_t i = 0; i < bs.size(); ++i) {
    s[2 * i] = kDigits[bs[i] >> 4];
    s[2 * i + 1] = kDigits[bs[i] & 0x0f];
  }
  return s;
}

// Decodes with the type already resolved (nothing for an unknown name), so a group's tags share
// one name lookup.
utils::Result<json::Any> decodeValue(std::optional<DataType> type, Bytes bs,
                                     std::optional<std::int64_t> index) {
  if (index) return bit(bs, *index);
  if (!type) return utils::Err(kErrUnknownReturnType);
  const DataType t = *type;
  if (auto v = visitNumeric(t, [&](auto id) { return number<typename decltype(id)::type>(t, bs); })) {
    return std::move(*v);
  }
  switch (t) {
    case DataType::Boolean:
      if (bs.empty()) return tooShort(t, 1, 0);
      return json::Any{std::int64_t{bs[0] != 0}};
    case DataType::BCD: {
      auto v = byte2Bcd2Int(bs);
      if (!v) return utils::Err(v.error());
      return json::Any{*v};
    }
    case DataType::HEX:
      return json::Any{hexText(bs)};
    case DataType::String:
      return json::Any{std::string(bs.begin(), bs.end())};
    default:  // the numeric types, decoded above
      return utils::Err(kErrUnknownReturnType);
  }
}

}  // namespace

utils::Status decodeValues(std::span<const models::Tag* const> tags, Bytes response, std::vector<json::Any>& values) {
  if (response.empty()) return utils::Err(kErrEmptyResponse);
  if (tags.empty()) return utils::Err(kErrEmptyTags);
  const std::optional<DataType> type = utils::ParseDataType(tags.front()->DataType);
  const std::span<const std::size_t> order = type ? byteOrder(*type) : std::span<const std::size_t>{};
  const std::int64_t first = tags.front()->Offset;
  const std::size_t before = values.size();
  auto fail = [&](const std::string& error) {
    values.resize(before);
    return utils::Err(error);
  };
  for (const models::Tag* each : tags) {
    const models::Tag& tag = *each;
    std::int64_t begin = satSub(tag.Offset, first);
    std::int64_t end = satAdd(begin, tag.Length);
    if (isRegisterArea(tag.Area)) {
      begin = satAdd(begin, begin);
      end = satAdd(end, end);
    }
    json::Any& value = values.emplace_back();
    if (decodeRegisterNumber(tag, type, order, begin, end, response, value)) continue;
    auto buf = bytes2TagBuf(tag, response, begin, end);
    if (!buf) return fail(buf.error());
    const Bytes bs = buf->span();
    if (type == DataType::Boolean && !tag.Index && isRegisterArea(tag.Area) && !bs.empty()) {
      // A flag kept in a register is set when any bit of the register is: testing only the high
      // byte would read a register holding 1 as 0.
      const bool set = bs[0] != 0 || (bs.size() > 1 && bs[1] != 0);
      value = std::int64_t{set};
      continue;
    }
    auto decoded = decodeValue(type, bs, tag.Index);
    if (!decoded) return fail(decoded.error());
    value = std::move(*decoded);
  }
  return {};
}

utils::Result<std::vector<models::Tag>> resultsConvert(std::vector<models::Tag> tags, Bytes response) {
  std::vector<const models::Tag*> each;
  each.reserve(tags.size());
  for (const auto& tag : tags) each.push_back(&tag);
  std::vector<json::Any> values;
  values.reserve(tags.size());
  if (auto decoded = decodeValues(each, response, values); !decoded) return decoded.failure();
  for (std::size_t i = 0; i < tags.size(); ++i) tags[i].Value = std::move(values[i]);
  return tags;
}

utils::Result<TagBytes> bytes2TagBuf(const models::Tag& tag, Bytes b, std::int64_t beginIndex,
                                     std::int64_t endIndex) {
  if (b.empty()) return utils::Err(kErrEmptyTagBuffer);
  const bool bits = isBitArea(tag.Area);
  const std::uint64_t limit = bits ? std::uint64_t{b.size()} * 8 : b.size();
  if (beginIndex < 0 || endIndex < beginIndex || static_cast<std::uint64_t>(endIndex) > limit) {
    return utils::Err("数据转换,点位[" + tag.ID + "]超出返回结果范围:" + std::to_string(beginIndex) +
                      "-" + std::to_string(endIndex) + "/" + std::to_string(limit));
  }
  const auto begin = static_cast<std::size_t>(beginIndex);
  const auto count = static_cast<std::size_t>(endIndex - beginIndex);
  if (bits) return TagBytes::Bits(b, begin, count);
  return TagBytes::View(b.subspan(begin, count));
}

utils::Result<json::Any> buf2TypeValue(std::string_view tagType, Bytes bs,
                                       std::optional<std::int64_t> index) {
  return decodeValue(utils::ParseDataType(tagType), bs, index);
}

utils::Result<std::vector<std::uint8_t>> byteSwap(Bytes bsParam) {
  if (bsParam.empty()) return utils::Err(kErrByteSwapEmpty);
  std::vector<std::uint8_t> out;
  out.reserve(bsParam.size() / 4 * 4);
  for (std::size_t i = 0; i + 4 <= bsParam.size(); i += 4) {
    for (std::size_t k : kOrderBESwap4) out.push_back(bsParam[i + k]);
  }
  return out;
}

utils::Result<std::vector<std::uint8_t>> byteSwap64(Bytes buffer) {
  if (buffer.size() != 8) return utils::Err(kErrByteSwap64);
  std::vector<std::uint8_t> out;
  out.reserve(8);
  for (std::size_t k : kOrderBESwap8) out.push_back(buffer[k]);
  return out;
}

utils::Result<std::int64_t> byte2Bcd2Int(Bytes b) {
  if (b.empty()) return utils::Err(kErrBcdEmpty);
  // Same value as joining every nibble's decimal text and parsing it: a nibble of 10..15 adds
  // two digits.
  std::int64_t v = 0;
  for (std::uint8_t byte : b) {
    for (std::uint8_t nibble : {static_cast<std::uint8_t>(byte >> 4), static_cast<std::uint8_t>(byte & 0x0f)}) {
      const std::int64_t scale = nibble > 9 ? 100 : 10;
      if (__builtin_mul_overflow(v, scale, &v) || __builtin_add_overflow(v, nibble, &v)) {
        return utils::Err(kErrBcdRange);
      }
    }
  }
  return v;
}

}  // namespace services
