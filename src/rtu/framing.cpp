#include "rtu/framing.h"

#include <algorithm>
#include <string>

namespace rtu {
namespace {

std::uint16_t Word(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// MBAP length field: unit id + PDU, at least a function code and one byte, at most 254.
constexpr std::size_t kMinMbapLength = 2;
constexpr std::size_t kMaxMbapLength = 254;

}  // namespace

void Framing::Encode(const Request& request, std::vector<std::uint8_t>& out) {
  out.clear();
  if (kind_ == Kind::kRtu) {
    EncodeRequest(request, out);
    return;
  }
  if (kind_ == Kind::kAscii) {
    body_.clear();
    body_.push_back(request.SlaveId);
    EncodePdu(request, body_);
    AsciiFraming::Encode(body_, out);
    return;
  }
  ++transaction_;
  out.push_back(static_cast<std::uint8_t>(transaction_ >> 8));
  out.push_back(static_cast<std::uint8_t>(transaction_ & 0xFF));
  out.insert(out.end(), {0, 0, 0, 0});  // protocol id; length, set below
  out.push_back(request.SlaveId);
  EncodePdu(request, out);
  const std::size_t length = out.size() - 6;
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length & 0xFF);
}

std::size_t Framing::ExpectedLength(const Request& request, std::span<const std::uint8_t> prefix) const {
  if (kind_ == Kind::kRtu) {
    if (prefix.size() >= 2 && prefix[1] == (request.Function | 0x80)) return kExceptionFrameLength;
    // Slave id, the PDU as long as its bytes so far tell, CRC.
    if (request.Function == kEncapsulatedInterface) {
      return 1 + DeviceIdentificationLength(prefix.subspan(std::min<std::size_t>(prefix.size(), 1))) + 2;
    }
    return ResponseLength(request);
  }
  if (kind_ == Kind::kAscii) return AsciiFraming::ExpectedLength(prefix);
  if (prefix.size() < kMbapHeaderLength) return kMbapHeaderLength;
  const std::size_t length = Word(prefix, 4);
  // A length no answer can have ends the frame at its header; Unwrap names it.
  if (length < kMinMbapLength || length > kMaxMbapLength) return kMbapHeaderLength;
  return 6 + length;
}

bool Framing::Belongs(const Request& request, std::span<const std::uint8_t> frame) const {
  if (kind_ != Kind::kMbap) return true;
  return frame.size() >= kMbapHeaderLength && Word(frame, 0) == transaction_ && Word(frame, 2) == 0 &&
         frame[6] == request.SlaveId;
}

utils::Result<std::span<const std::uint8_t>> Framing::Unwrap(const Request& request,
                                                             std::span<const std::uint8_t> frame) {
  if (kind_ == Kind::kRtu) return CheckResponse(request, frame);
  if (kind_ == Kind::kAscii) {
    if (auto decoded = AsciiFraming::Decode(frame, body_, "response"); !decoded) return decoded.failure();
    // Slave id and LRC around the PDU.
    return CheckAnswer(request, body_[0], std::span<const std::uint8_t>(body_).subspan(1), 2);
  }
  const std::size_t length = frame.size() < kMbapHeaderLength ? 0 : Word(frame, 4);
  if (length < kMinMbapLength || length > kMaxMbapLength || frame.size() != 6 + length) {
    return utils::Err(utils::ErrorKind::kFrame, "modbus: mbap length '" + std::to_string(length) + "' is invalid");
  }
  return CheckPdu(request, frame.subspan(kMbapHeaderLength), kMbapHeaderLength);
}

}  // namespace rtu
