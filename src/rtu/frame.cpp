/*
 * Builds, validates and parses Modbus RTU frames for both ends. A master passes a Request through
 * CheckRequest, writes it with EncodeRequest (slave id, PDU from EncodePdu, CRC), and sizes the
 * answer with ResponseLength or DeviceIdentificationLength. It then verifies the answer with
 * CheckResponse, which checks the CRC and hands the slave id and PDU to CheckAnswer and CheckPdu;
 * the data returned is a view into the frame. A simulator sizes an incoming frame with
 * RequestLength, parses it with DecodeRequest, and answers with EncodeResponse or EncodeException.
 * Fields go high byte first; only the CRC, which AppendCrc writes, goes low byte first.
 */
#include "rtu/frame.h"

#include "rtu/crc.h"

#include <algorithm>
#include <string>

namespace rtu {
namespace {


// Reads a big-endian word at `at`; each caller has already checked that both bytes are there.
std::uint16_t Word(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void PutWord(std::vector<std::uint8_t>& out, std::uint16_t w) {
  out.push_back(static_cast<std::uint8_t>(w >> 8));
  out.push_back(static_cast<std::uint8_t>(w & 0xFF));
}

std::string Hex16(std::uint16_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x0000";
  // Fills the four digits from the right, so 0xA5 gives "0x00A5": always six characters.
  for (int i = 0; i < 4; ++i) s[5 - i] = kDigits[(v >> (4 * i)) & 0xF];
  return s;
}

// Relies on functions 1 to 4 being consecutive codes.
bool IsRead(std::uint8_t function) { return function >= kReadCoils && function <= kReadInputRegisters; }

// Quantity limit of the functions that carry a quantity.
std::uint16_t MaxQuantity(std::uint8_t function) {
  switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs: return 2000;
    case kReadHoldingRegisters:
    case kReadInputRegisters: return 125;
    case kWriteMultipleCoils: return 1968;
    case kWriteMultipleRegisters: return 123;
    // Zero would make every quantity fail, but CheckRequest reaches this only for the four reads
    // and the two multiple writes, which all have a limit.
    default: return 0;
  }
}

// Bytes of data a read returns, or a multiple write carries, for `quantity` items.
std::size_t DataBytes(std::uint8_t function, std::uint16_t quantity) {
  if (function == kReadCoils || function == kReadDiscreteInputs || function == kWriteMultipleCoils) {
    // Bits round up to whole bytes (10 coils give 2 bytes); registers take two bytes each (3
    // registers give 6).
    return (static_cast<std::size_t>(quantity) + 7) / 8;
  }
  return 2 * static_cast<std::size_t>(quantity);
}

utils::Error Mismatch(const char* what, unsigned got, unsigned want) {
  return utils::Err(utils::ErrorKind::kFrame, "modbus: response " + std::string(what) + " '" + std::to_string(got) +
                    "' does not match request '" + std::to_string(want) + "'");
}

}  // namespace

Request MakeRequest(std::uint8_t slave_id, std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
                    std::uint16_t value, std::span<const std::uint8_t> data) {
  Request r;
  r.SlaveId = slave_id;
  r.Function = function;
  r.Address = address;
  r.Quantity = quantity;
  r.Value = value;
  r.Data = data;
  return r;
}

bool IsSupported(std::uint8_t function) {
  return IsRead(function) || function == kWriteSingleCoil || function == kWriteSingleRegister ||
         function == kWriteMultipleCoils || function == kWriteMultipleRegisters;
}

utils::Status CheckRequest(const Request& r) {
  if (r.Function == kEncapsulatedInterface) {
    // Only the read code (1-4) and a one-byte object id are checked; Quantity and Data play no
    // part in function 43.
    if (r.Value < 1 || r.Value > 4 || r.Address > 0xFF) {
      return utils::Err("modbus: device identification read code '" + std::to_string(r.Value) + "', object '" +
                        std::to_string(r.Address) + "' out of range");
    }
    return {};
  }
  if (!IsSupported(r.Function)) {
    return utils::Err("modbus: function code '" + std::to_string(r.Function) + "' is not supported");
  }
  if (r.Function == kWriteSingleCoil) {
    if (r.Value != 0xFF00 && r.Value != 0x0000) {
      return utils::Err("modbus: state '" + Hex16(r.Value) + "' must be either 0xFF00 (ON) or 0x0000 (OFF)");
    }
    return {};
  }
  // Every 16-bit register value is valid.
  if (r.Function == kWriteSingleRegister) return {};
  const std::uint16_t max = MaxQuantity(r.Function);
  if (r.Quantity < 1 || r.Quantity > max) {
    return utils::Err("modbus: quantity '" + std::to_string(r.Quantity) + "' must be between '1' and '" +
                      std::to_string(max) + "'");
  }
  // Reads carry no data, so only the multiple writes have their Data length matched.
  if (!IsRead(r.Function) && r.Data.size() != DataBytes(r.Function, r.Quantity)) {
    return utils::Err("modbus: data length '" + std::to_string(r.Data.size()) + "' does not match quantity '" +
                      std::to_string(r.Quantity) + "' (want '" +
                      std::to_string(DataBytes(r.Function, r.Quantity)) + "' bytes)");
  }
  return {};
}

void EncodePdu(const Request& r, std::vector<std::uint8_t>& out) {
  out.push_back(r.Function);
  // Device identification has its own layout: function, MEI type 14, read code, object id, with no
  // address word.
  if (r.Function == kEncapsulatedInterface) {
    out.push_back(kMeiDeviceIdentification);
    out.push_back(static_cast<std::uint8_t>(r.Value));
    out.push_back(static_cast<std::uint8_t>(r.Address));
    return;
  }
  PutWord(out, r.Address);
  if (r.Function == kWriteSingleCoil || r.Function == kWriteSingleRegister) {
    PutWord(out, r.Value);
  } else {
    PutWord(out, r.Quantity);
  }
  if (r.Function == kWriteMultipleCoils || r.Function == kWriteMultipleRegisters) {
    // The byte count is a single byte; under the quantity limits the largest is 246 (1968 coils or
    // 123 registers).
    out.push_back(static_cast<std::uint8_t>(r.Data.size()));
    out.insert(out.end(), r.Data.begin(), r.Data.end());
  }
}

void EncodeRequest(const Request& r, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(r.SlaveId);
  EncodePdu(r, out);
  AppendCrc(out);
}

std::size_t ResponseLength(const Request& r) {
  // A read answer is slave id, function, byte count, data and CRC, so 3 holding registers give 3 +
  // 6 + 2 = 11. Writes echo slave id, function, address, value or quantity, and CRC: 8 bytes.
  if (IsRead(r.Function)) return 3 + DataBytes(r.Function, r.Quantity) + 2;
  return 8;
}

std::size_t DeviceIdentificationLength(std::span<const std::uint8_t> pdu) {
  constexpr std::size_t kMaxPdu = 253;
  // Function, MEI type, read code, conformity level, more follows, next object id, object count.
  std::size_t need = 7;
  if (pdu.size() < need) return need;
  // pdu[6] is the object count. Each object adds its id and length bytes plus the length that the
  // second one names, so one object of 5 bytes gives 7 + 2 + 5 = 14. The loop stops once need
  // reaches 253, the largest PDU.
  for (std::size_t i = 0; i < pdu[6] && need < kMaxPdu; ++i) {
    // The next object's length byte has not arrived yet, so ask for the bytes up to and including
    // it.
    if (pdu.size() < need + 2) return need + 2;
    need += 2 + pdu[need + 1];
  }
  return std::min(need, kMaxPdu);
}

utils::Result<std::span<const std::uint8_t>> CheckPdu(const Request& r, std::span<const std::uint8_t> pdu,
                                                      std::size_t overhead) {
  // Fewer than two bytes hold neither a function and exception code nor any normal answer; the
  // reported length adds `overhead` so that it counts the whole frame.
  if (pdu.size() < 2) {
    return utils::Err(utils::ErrorKind::kFrame,
                      "modbus: response length '" + std::to_string(pdu.size() + overhead) + "' is too short");
  }
  // This is checked before the function match, so 0x83 answering function 3 becomes a kException
  // error carrying its code rather than a mismatch.
  if (pdu[0] == (r.Function | 0x80)) {
    const std::uint8_t code = pdu[1];
    return utils::Err(utils::ErrorKind::kException,
                      "modbus: exception '" + std::to_string(code) + "' (" + std::string(ExceptionName(code)) +
                          "), function '" + std::to_string(r.Function) + "'",
                      code);
  }
  if (pdu[0] != r.Function) return Mismatch("function code", pdu[0], r.Function);
  if (r.Function == kEncapsulatedInterface) {
    if (pdu[1] != kMeiDeviceIdentification) return Mismatch("MEI type", pdu[1], kMeiDeviceIdentification);
    // The PDU must be exactly as long as its own object lengths say.
    const std::size_t want = DeviceIdentificationLength(pdu);
    if (pdu.size() != want) {
      return utils::Err(utils::ErrorKind::kFrame, "modbus: response length '" + std::to_string(pdu.size() + overhead) +
                        "' does not match expected '" + std::to_string(want + overhead) + "'");
    }
    return pdu.subspan(2);
  }
  // ResponseLength counts the slave id and the CRC, three bytes the PDU lacks: 11 - 3 = 8 for 3
  // registers.
  const std::size_t want_length = ResponseLength(r) - 3;
  if (pdu.size() != want_length) {
    return utils::Err(utils::ErrorKind::kFrame, "modbus: response length '" + std::to_string(pdu.size() + overhead) +
                      "' does not match expected '" + std::to_string(want_length + overhead) + "'");
  }
  if (IsRead(r.Function)) {
    const std::size_t want = DataBytes(r.Function, r.Quantity);
    if (pdu[1] != want) return Mismatch("byte count", pdu[1], static_cast<unsigned>(want));
    // Returns the data after the function and byte count; the length check above guarantees that
    // `want` bytes are there.
    return pdu.subspan(2, want);
  }
  if (Word(pdu, 1) != r.Address) return Mismatch("address", Word(pdu, 1), r.Address);
  const bool single = r.Function == kWriteSingleCoil || r.Function == kWriteSingleRegister;
  const std::uint16_t echoed = Word(pdu, 3);
  if (single && echoed != r.Value) return Mismatch("value", echoed, r.Value);
  if (!single && echoed != r.Quantity) return Mismatch("quantity", echoed, r.Quantity);
  // Returns the echoed value or quantity, the two bytes after the function and address.
  return pdu.subspan(3, 2);
}

utils::Result<std::span<const std::uint8_t>> CheckResponse(const Request& r,
                                                           std::span<const std::uint8_t> frame) {
  // Five bytes, an exception frame, is the shortest answer that can still leave CheckPdu the two
  // PDU bytes it needs.
  if (frame.size() < kExceptionFrameLength) {
    return utils::Err(utils::ErrorKind::kFrame,
                      "modbus: response length '" + std::to_string(frame.size()) + "' is too short");
  }
  const std::size_t body = frame.size() - 2;
  // The CRC travels low byte first, so frame[body] is its low byte.
  const std::uint16_t got_crc = static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8));
  const std::uint16_t want_crc = Crc16(frame.first(body));
  if (got_crc != want_crc) {
    return utils::Err(utils::ErrorKind::kFrame, "modbus: response crc '" + Hex16(got_crc) + "' does not match expected '" +
                      Hex16(want_crc) + "'");
  }
  // Slave id and CRC: three bytes around the PDU.
  return CheckAnswer(r, frame[0], frame.subspan(1, body - 1), 3);
}

utils::Result<std::span<const std::uint8_t>> CheckAnswer(const Request& r, std::uint8_t slave_id,
                                                         std::span<const std::uint8_t> pdu, std::size_t overhead) {
  if (slave_id != r.SlaveId) return Mismatch("slave id", slave_id, r.SlaveId);
  return CheckPdu(r, pdu, overhead);
}

// Codes 0, 7, 9 and anything above 11 fall to "unknown".
std::string_view ExceptionName(std::uint8_t code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown";
  }
}

std::optional<std::size_t> RequestLength(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < 2) return std::nullopt;
  const std::uint8_t function = prefix[1];
  // IsSupported excludes function 43, so a device identification request also gets 0 here.
  if (!IsSupported(function)) return 0;
  // Reads and single writes are always 8 bytes: slave id, function, two words, CRC.
  if (function != kWriteMultipleCoils && function != kWriteMultipleRegisters) return 8;
  if (prefix.size() < 7) return std::nullopt;
  // Seven header bytes come first; the byte count at index 6 says how many data bytes follow, then
  // the 2-byte CRC. A count of 4 gives 13.
  return 9 + static_cast<std::size_t>(prefix[6]);
}

utils::Result<Request> DecodeRequest(std::span<const std::uint8_t> frame) {
  // 8 bytes is the shortest supported request.
  if (frame.size() < 8) return utils::Err("modbus: request length '" + std::to_string(frame.size()) + "' is too short");
  const std::size_t body = frame.size() - 2;
  const std::uint16_t got_crc = static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8));
  // The CRC is compared before any field is read.
  if (got_crc != Crc16(frame.first(body))) return utils::Err("modbus: request crc mismatch");
  Request r;
  r.SlaveId = frame[0];
  r.Function = frame[1];
  r.Address = Word(frame, 2);
  if (r.Function == kWriteSingleCoil || r.Function == kWriteSingleRegister) {
    r.Value = Word(frame, 4);
  } else {
    r.Quantity = Word(frame, 4);
  }
  if (r.Function == kWriteMultipleCoils || r.Function == kWriteMultipleRegisters) {
    // The byte count must equal the bytes between the 7-byte header and the CRC: a 13-byte frame
    // has a body of 11 and needs a count of 4.
    if (frame.size() < 9 || frame[6] != body - 7) return utils::Err("modbus: request byte count mismatch");
    r.Data = frame.subspan(7, frame[6]);
  }
  return r;
}

void EncodeResponse(const Request& r, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(r.SlaveId);
  out.push_back(r.Function);
  if (IsRead(r.Function)) {
    // The byte count is data.size() truncated to one byte.
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  } else {
    PutWord(out, r.Address);
    const bool single = r.Function == kWriteSingleCoil || r.Function == kWriteSingleRegister;
    PutWord(out, single ? r.Value : r.Quantity);
  }
  AppendCrc(out);
}

void EncodeException(std::uint8_t slave_id, std::uint8_t function, std::uint8_t code,
                     std::vector<std::uint8_t>& out) {
  out.clear();
  out.push_back(slave_id);
  // Setting the high bit of the function code marks the answer as an exception, which CheckPdu
  // tests as function | 0x80.
  out.push_back(static_cast<std::uint8_t>(function | 0x80));
  out.push_back(code);
  AppendCrc(out);
}

void AppendCrc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = Crc16(frame);
  // Low byte first, matching how CheckResponse and DecodeRequest read it.
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

}  // namespace rtu
