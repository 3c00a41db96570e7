#pragma once

#include "utils/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtu {

// Modbus ASCII on the wire: ':' , the slave id, PDU and LRC as pairs of hex digits (upper case
// sent, either case taken), then CR LF. The body (slave id + PDU) is what an RTU frame carries
// without its CRC. Plain functions over bytes for both sides, master and simulator; no I/O here.
//
// Error texts follow the RTU frame's: a bad LRC reads like a bad CRC, lengths count the decoded
// frame (slave id, PDU and LRC), as RTU lengths count slave id, PDU and CRC.
class AsciiFraming {
 public:
  // The longest frame: ':' + 2 x (slave id + PDU of 253 bytes + LRC) + CR LF.
  static constexpr std::size_t kMaxLength = 1 + 2 * 255 + 2;

  // LRC of `body`: the two's complement of the 8-bit sum of its bytes.
  static std::uint8_t Lrc(std::span<const std::uint8_t> body);

  // Replaces `out` with the ASCII frame of `body`.
  static void Encode(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out);

  // Length of the frame that begins with `prefix`: through its LF once one has arrived; until
  // then one byte more than is there, and kMaxLength at most (a frame that long without its LF
  // is complete as far as reading goes, and Decode refuses it).
  static std::size_t ExpectedLength(std::span<const std::uint8_t> prefix);

  // Replaces `body` with the decoded slave id + PDU of the whole frame `frame`, its LRC checked
  // and taken off. Bytes before the last ':' are line noise and skipped, as a receiver starts a
  // frame afresh at each ':'. `what` names the frame in error texts: "response" or "request".
  static utils::Status Decode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& body,
                              const char* what);
};

}  // namespace rtu
