/*
 * Converts between a Modbus body (slave id + PDU) and its ASCII frame. Encode writes ':', then
 * each byte and the LRC as two upper-case hex digits, then CR LF. A reader calls ExpectedLength
 * until the first LF arrives, then passes the whole frame to Decode. Decode starts afresh at the
 * last ':', checks the CR LF, the hex digits and their count, turns digit pairs back into bytes,
 * and strips the LRC once it matches.
 */
#include "rtu/ascii_framing.h"

#include <algorithm>
#include <string>

namespace rtu {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Returns -1 for any byte that is not a hex digit; Decode rejects such bytes before it converts,
// so its shifts never see -1.
int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Hex8(std::uint8_t v) { return std::string("0x") + kDigits[v >> 4] + kDigits[v & 0xF]; }

utils::Error FrameError(const char* what, const std::string& rest) {
  return utils::Err(utils::ErrorKind::kFrame, std::string("modbus: ") + what + " " + rest);
}

}  // namespace

std::uint8_t AsciiFraming::Lrc(std::span<const std::uint8_t> body) {
  std::uint8_t sum = 0;
  for (const std::uint8_t b : body) sum = static_cast<std::uint8_t>(sum + b);
  // Example: body 01 03 sums to 0x04, so the LRC is 0xFC; the body and its LRC together sum to
  // zero modulo 256.
  return static_cast<std::uint8_t>(-sum);
}

void AsciiFraming::Encode(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(':');
  auto hex = [&out](std::uint8_t b) {
    out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kDigits[b & 0xF]));
  };
  for (const std::uint8_t b : body) hex(b);
  hex(Lrc(body));
  out.push_back('\r');
  out.push_back('\n');
}

std::size_t AsciiFraming::ExpectedLength(std::span<const std::uint8_t> prefix) {
  const auto lf = std::find(prefix.begin(), prefix.end(), '\n');
  if (lf != prefix.end()) return static_cast<std::size_t>(lf - prefix.begin()) + 1;
  // Example: the prefix ":01" with no LF gives 4, so the reader asks for one more byte at a time.
  return std::min(prefix.size() + 1, kMaxLength);
}

utils::Status AsciiFraming::Decode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& body,
                                   const char* what) {
  body.clear();
  const auto colon = std::find(frame.rbegin(), frame.rend(), ':');
  if (colon == frame.rend()) return FrameError(what, "has no start ':'");
  // rend() - colon is the index just past the ':', so the subspan drops the colon and every byte
  // before it.
  frame = frame.subspan(static_cast<std::size_t>(frame.rend() - colon));
  if (frame.size() < 2 || frame[frame.size() - 2] != '\r' || frame.back() != '\n') {
    return FrameError(what, "does not end with CR LF");
  }
  const auto digits = frame.first(frame.size() - 2);
  for (const std::uint8_t c : digits) {
    if (HexValue(c) < 0) return FrameError(what, "character " + Hex8(c) + " is not a hex digit");
  }
  if (digits.size() % 2 != 0) {
    return FrameError(what, "has an odd number '" + std::to_string(digits.size()) + "' of hex digits");
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    body.push_back(static_cast<std::uint8_t>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
  }
  // Slave id, function code and one more byte, and the LRC: an exception answer is the shortest.
  if (body.size() < 4) return FrameError(what, "length '" + std::to_string(body.size()) + "' is too short");
  const std::uint8_t got = body.back();
  body.pop_back();
  const std::uint8_t want = Lrc(body);
  if (got != want) return FrameError(what, "lrc '" + Hex8(got) + "' does not match expected '" + Hex8(want) + "'");
  return {};
}

}  // namespace rtu
