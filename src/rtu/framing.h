#pragma once

#include "rtu/ascii_framing.h"
#include "rtu/frame.h"
#include "utils/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rtu {

// How a request and its answer are wrapped around the PDU on the wire, apart from the stream that
// carries them:
//   kRtu   slave id + PDU + CRC-16 (serial lines, and serial device servers over TCP);
//   kMbap  Modbus TCP: transaction id, protocol id 0, length, unit id (the slave id) + PDU;
//   kAscii Modbus ASCII: ':' + hex pairs of slave id, PDU and LRC + CR LF (serial lines, and
//          serial device servers over TCP).
// Plain functions over bytes with little state: the transaction id of the last request, and the
// decoded body of the last ASCII answer.
class Framing {
 public:
  enum class Kind { kRtu, kMbap, kAscii };

  explicit Framing(Kind kind = Kind::kRtu) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // Replaces `out` with the frame of `request` (already checked with CheckRequest). MBAP: each
  // call takes the next transaction id.
  void Encode(const Request& request, std::vector<std::uint8_t>& out);

  // Length of the whole answer to `request` that begins with `prefix`, as far as the prefix tells:
  // a frame is complete once that many bytes are there. Never more than kMaxLength.
  std::size_t ExpectedLength(const Request& request, std::span<const std::uint8_t> prefix) const;

  // Whether a complete `frame` is the answer to the last encoded request. MBAP: transaction id,
  // protocol id and unit id must match; an answer that does not is discarded, not taken. RTU
  // and ASCII frames always belong (their slave id is checked by Unwrap, which names both ids).
  bool Belongs(const Request& request, std::span<const std::uint8_t> frame) const;

  // Checks a complete answer and returns its data as CheckResponse does: a view into `frame`, or
  // for ASCII into the decoded answer kept here, valid until the next Unwrap.
  utils::Result<std::span<const std::uint8_t>> Unwrap(const Request& request, std::span<const std::uint8_t> frame);

  // The longest frame of any framing (ASCII: two characters a byte; MBAP: 7-byte header + PDU
  // of 253 bytes).
  static constexpr std::size_t kMaxLength = AsciiFraming::kMaxLength;
  static constexpr std::size_t kMbapHeaderLength = 7;

 private:
  Kind kind_;
  std::uint16_t transaction_ = 0;  // of the last encoded request
  std::vector<std::uint8_t> body_;  // ASCII: slave id + PDU, of the request or the last answer
};

}  // namespace rtu
