// Fuzz target: a response off the line checked against the request the master sent, then decoded
// into tags the way a poll decodes a read. The same bytes also go through the slave side's request
// decoding (the simulator's).
//
// Input: slave id, function, address (2 bytes), quantity or value (2 bytes), a flags byte, a data
// type byte, then the response frame. Flag bit 0 replaces the frame's last two bytes by its correct
// CRC, so that the checks behind the CRC are reached; bit 1 gives every tag a bit index.

#include "rtu/frame.h"
#include "services/device/decode.h"
#include "utils/data_type.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

#define FUZZ_ASSERT(c) \
  do {                 \
    if (!(c)) __builtin_trap(); \
  } while (0)

constexpr std::size_t kHeader = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::uint8_t function = data[1];
  const auto address = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  const auto word = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
  const std::uint8_t flags = data[6];
  const auto type = static_cast<utils::DataType>(data[7] % (static_cast<int>(utils::DataType::String) + 1));

  std::vector<std::uint8_t> response(data + kHeader, data + size);
  if ((flags & 1) != 0 && response.size() >= 2) {
    response.resize(response.size() - 2);
    rtu::AppendCrc(response);
  }

  // The slave side reads any bytes as a request.
  if (auto length = rtu::RequestLength(response); length && *length > 0 && *length <= response.size()) {
    if (auto request = rtu::DecodeRequest(std::span(response).first(*length))) {
      std::vector<std::uint8_t> out;
      if (rtu::CheckRequest(*request)) rtu::EncodeRequest(*request, out);
    }
  }

  // The master's request: writes of many carry a zero payload of the right size.
  const bool bits = function == rtu::kReadCoils || function == rtu::kReadDiscreteInputs;
  const bool multiple = function == rtu::kWriteMultipleCoils || function == rtu::kWriteMultipleRegisters;
  const bool single = function == rtu::kWriteSingleCoil || function == rtu::kWriteSingleRegister;
  std::vector<std::uint8_t> payload;
  if (multiple) payload.resize(function == rtu::kWriteMultipleCoils ? (word + 7) / 8 : 2 * std::size_t{word});
  const rtu::Request request =
      rtu::MakeRequest(data[0], function, address, single ? 0 : word, single ? word : 0, payload);
  if (!rtu::CheckRequest(request)) return 0;
  std::vector<std::uint8_t> frame;
  rtu::EncodeRequest(request, frame);
  FUZZ_ASSERT(frame.size() <= rtu::kMaxFrameLength);

  auto checked = rtu::CheckResponse(request, response);
  if (!checked) return 0;
  FUZZ_ASSERT(response.size() == rtu::ResponseLength(request));
  FUZZ_ASSERT(checked->data() >= response.data() && checked->data() + checked->size() <= response.data() + response.size());
  if (function > rtu::kReadInputRegisters) return 0;
  FUZZ_ASSERT(checked->size() == (bits ? (word + 7u) / 8u : 2u * word));

  // The read cut into tags of one type, as planning would cover it.
  const std::size_t typeSize = utils::ValueSize(type);
  const std::int64_t step = bits ? 1 : static_cast<std::int64_t>(typeSize == 0 ? 2 : (typeSize + 1) / 2);
  std::vector<models::Tag> tags;
  for (std::int64_t offset = address; offset + step <= address + word; offset += step) {
    models::Tag tag;
    tag.ID = std::to_string(offset);
    tag.Offset = offset;
    tag.Area = function;
    tag.DataType = std::string(utils::DataTypeName(type));
    tag.Length = step;
    if ((flags & 2) != 0) tag.Index = flags >> 2;
    tags.push_back(std::move(tag));
  }
  if (tags.empty()) return 0;
  const std::size_t count = tags.size();
  if (auto decoded = services::resultsConvert(std::move(tags), *checked)) FUZZ_ASSERT(decoded->size() == count);
  return 0;
}
