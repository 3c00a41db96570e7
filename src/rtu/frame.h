#pragma once
// Modbus RTU framing, both directions, as plain functions over bytes: the master builds requests
// and checks responses, the simulator decodes requests and builds responses. No I/O here.

#include "utils/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rtu {

enum FunctionCode : std::uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteSingleCoil = 5,
  kWriteSingleRegister = 6,
  kWriteMultipleCoils = 15,
  kWriteMultipleRegisters = 16,
  // Encapsulated interface transport; only its MEI type 14, read device identification: Value is
  // the read code (1 basic, 2 regular, 3 extended, 4 one object), Address the first object id.
  kEncapsulatedInterface = 43,
};
inline constexpr std::uint8_t kMeiDeviceIdentification = 14;

// Exception response: slave id, function | 0x80, code, CRC.
inline constexpr std::size_t kExceptionFrameLength = 5;
// The longest RTU frame (address + PDU of 253 bytes + CRC).
inline constexpr std::size_t kMaxFrameLength = 256;

// One request. Address is the start address; Quantity counts bits or registers (functions 1-4, 15,
// 16); Value is the 16-bit value of functions 5 and 6; Data holds the packed coil bytes (15) or the
// register bytes high byte first (16) and must outlive the request.
struct Request {
  std::uint8_t SlaveId = 0;
  std::uint8_t Function = 0;
  std::uint16_t Address = 0;
  std::uint16_t Quantity = 0;
  std::uint16_t Value = 0;
  std::span<const std::uint8_t> Data;
};

// A request from its fields (Value for functions 5 and 6, Data for 15 and 16).
Request MakeRequest(std::uint8_t slave_id, std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
                    std::uint16_t value = 0, std::span<const std::uint8_t> data = {});

// Whether `function` is one of the eight supported data access function codes (a slave serves
// these; the master may also ask for device identification, kEncapsulatedInterface).
bool IsSupported(std::uint8_t function);

// Validates a request before anything is sent: supported function, quantity limits (reads 1-2000
// bits or 1-125 registers, writes 1-1968 coils or 1-123 registers), coil value 0xFF00 or 0x0000,
// and Data sized to Quantity.
utils::Status CheckRequest(const Request& request);

// Replaces `out` with the request frame, CRC included. The request must have passed CheckRequest.
void EncodeRequest(const Request& request, std::vector<std::uint8_t>& out);

// Appends the request's PDU (function code and fields, no address and no CRC) to `out`.
void EncodePdu(const Request& request, std::vector<std::uint8_t>& out);

// Length of a normal (non-exception) response frame to `request`, CRC included. Not for device
// identification, whose answer tells its own length (DeviceIdentificationLength).
std::size_t ResponseLength(const Request& request);

// Length of a device identification answer's PDU (function code on) as far as `pdu`, its first
// bytes, tells: the header, then each object's id and length byte, then its value. Grows as more
// bytes arrive; at most the largest PDU, 253.
std::size_t DeviceIdentificationLength(std::span<const std::uint8_t> pdu);

// Checks a whole response frame against its request: CRC, slave id, exception (its code named in
// the error text), function, byte count, echoed address / quantity / value. On success returns the
// response data: the bytes after the byte count for reads, the two echoed value or quantity bytes
// for writes, from the read code on for device identification (a view into `frame`).
utils::Result<std::span<const std::uint8_t>> CheckResponse(const Request& request,
                                                           std::span<const std::uint8_t> frame);

// The checks of CheckResponse after the frame's own (CRC, slave id), on the PDU alone: function
// code first. `overhead` is what the framing adds around the PDU, so that length complaints name
// whole frames.
utils::Result<std::span<const std::uint8_t>> CheckPdu(const Request& request, std::span<const std::uint8_t> pdu,
                                                      std::size_t overhead);

// CheckPdu after the slave id of the answer, `slave_id`, is checked against the request's.
utils::Result<std::span<const std::uint8_t>> CheckAnswer(const Request& request, std::uint8_t slave_id,
                                                         std::span<const std::uint8_t> pdu, std::size_t overhead);

// The standard name of a Modbus exception code ("illegal data address"), or "unknown".
std::string_view ExceptionName(std::uint8_t code);

// --- Slave side ---

// Length of the request frame that starts with `prefix`: nullopt while more bytes are needed to
// tell, 0 when the function code is not supported (the frame ends at the next silence).
std::optional<std::size_t> RequestLength(std::span<const std::uint8_t> prefix);

// Decodes a whole request frame (CRC checked). Data views into `frame`.
utils::Result<Request> DecodeRequest(std::span<const std::uint8_t> frame);

// Replaces `out` with the normal response to `request`; `data` is the read data (bits packed or
// registers high byte first) and is ignored for writes, which echo the request.
void EncodeResponse(const Request& request, std::span<const std::uint8_t> data,
                    std::vector<std::uint8_t>& out);

// Replaces `out` with an exception response.
void EncodeException(std::uint8_t slave_id, std::uint8_t function, std::uint8_t code,
                     std::vector<std::uint8_t>& out);

// Appends the CRC of everything in `frame`, low byte first.
void AppendCrc(std::vector<std::uint8_t>& frame);

}  // namespace rtu
