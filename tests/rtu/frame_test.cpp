/*
 * Tests the Modbus RTU frame layer: CRC-16, request encoding and decoding, request validation
 * against the protocol's quantity limits, and the checks a master applies to a slave's answer.
 * Requests are built with MakeRequest and vetted by CheckRequest. EncodeRequest turns them into
 * bytes, and RequestLength and DecodeRequest read those bytes back as a simulator would. Responses
 * are assembled with WithCrc or with EncodeResponse and EncodeException, then judged by
 * CheckResponse. It returns the data bytes or a failure carrying an error kind and an exception
 * code. Each table-driven case streams its name into every failed expectation.
 */
#include "rtu/crc.h"
#include "rtu/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets a test write only the meaningful bytes of a frame; the body is taken by value, so a braced
// literal can be passed and the extended frame returned.
Bytes WithCrc(Bytes body) {
  AppendCrc(body);
  return body;
}

TEST(Crc16, MatchesPublishedCheckValues) {
  const std::string check = "123456789";
  // The check string is viewed as unsigned bytes in place, because Crc16 takes a byte span rather
  // than a string.
  EXPECT_EQ(Crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x4B37);
  // Low byte first on the wire: ... C5 CD.
  EXPECT_EQ(Crc16(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
}

// Request frames of every function code, as published in Modbus RTU examples.
TEST(EncodeRequest, FramesOfEveryFunctionCode) {
  // Ten coils pack into (10 + 7) / 8 = 2 bytes, and two registers take 4 bytes; these sizes
  // reappear as the byte counts 0x02 and 0x04 in the fc15 and fc16 frames.
  const Bytes coils{0xCD, 0x01};
  const Bytes regs{0x00, 0x0A, 0x01, 0x02};
  struct Case {
    const char* name;
    Request request;
    Bytes frame;
  } cases[] = {
      {"fc1", MakeRequest(0x11, 1, 0x0013, 0x0025), {0x11, 0x01, 0x00, 0x13, 0x00, 0x25, 0x0E, 0x84}},
      {"fc2", MakeRequest(0x11, 2, 0x00C4, 0x0016), {0x11, 0x02, 0x00, 0xC4, 0x00, 0x16, 0xBA, 0xA9}},
      {"fc3", MakeRequest(0x11, 3, 0x006B, 0x0003), {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
      {"fc4", MakeRequest(0x11, 4, 0x0008, 0x0001), {0x11, 0x04, 0x00, 0x08, 0x00, 0x01, 0xB2, 0x98}},
      {"fc5", MakeRequest(0x11, 5, 0x00AC, 0, 0xFF00), {0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00, 0x4E, 0x8B}},
      {"fc6", MakeRequest(0x11, 6, 0x0001, 0, 0x0003), {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}},
      {"fc15", MakeRequest(0x11, 15, 0x0013, 0x000A, 0, coils),
       {0x11, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01, 0xBF, 0x0B}},
      {"fc16", MakeRequest(0x11, 16, 0x0001, 0x0002, 0, regs),
       {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0xC6, 0xF0}},
      {"slave 255 sent as given", MakeRequest(0xFF, 3, 0, 1), WithCrc({0xFF, 0x03, 0x00, 0x00, 0x00, 0x01})},
  };
  // Each case must pass CheckRequest before encoding, so no invalid request is compared. Its frame
  // must then match byte for byte, and reading it back must give the original length and fields.
  for (const auto& c : cases) {
    ASSERT_TRUE(CheckRequest(c.request).ok()) << c.name;
    Bytes out;
    EncodeRequest(c.request, out);
    EXPECT_EQ(out, c.frame) << c.name;
    // The simulator side reads back what the master wrote.
    EXPECT_EQ(RequestLength(out).value_or(99), out.size()) << c.name;
    auto decoded = DecodeRequest(out);
    ASSERT_TRUE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded->Function, c.request.Function) << c.name;
    EXPECT_EQ(decoded->Address, c.request.Address) << c.name;
    EXPECT_EQ(decoded->Quantity, c.request.Quantity) << c.name;
    EXPECT_EQ(decoded->Value, c.request.Value) << c.name;
    // Both sides are copied into vectors so the comparison is of contents, whatever type Data has.
    EXPECT_EQ(Bytes(decoded->Data.begin(), decoded->Data.end()),
              Bytes(c.request.Data.begin(), c.request.Data.end()))
        << c.name;
  }
}

// Each limit is probed on both sides of its edge: 2000 for coil and input reads, 125 for register
// reads, 1968 for coil writes and 123 for register writes. Single-coil values are accepted only as
// 0xFF00 or 0x0000.
TEST(CheckRequest, QuantityLimitsAndCoilValues) {
  // The 246 bytes are exactly 123 registers. In the over-limit write cases the quantity error is
  // reported even though the data length also mismatches.
  const Bytes two(2), four(4), many(246);
  struct Case {
    const char* name;
    Request request;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"coils 0", MakeRequest(1, 1, 0, 0), "modbus: quantity '0' must be between '1' and '2000'"},
      {"coils 2000", MakeRequest(1, 1, 0, 2000), nullptr},
      {"inputs 2001", MakeRequest(1, 2, 0, 2001), "modbus: quantity '2001' must be between '1' and '2000'"},
      {"holding 125", MakeRequest(1, 3, 0, 125), nullptr},
      {"holding 126", MakeRequest(1, 3, 0, 126), "modbus: quantity '126' must be between '1' and '125'"},
      {"input regs 0", MakeRequest(1, 4, 0, 0), "modbus: quantity '0' must be between '1' and '125'"},
      {"coil on", MakeRequest(1, 5, 0, 0, 0xFF00), nullptr},
      {"coil off", MakeRequest(1, 5, 0, 0, 0x0000), nullptr},
      {"coil 1", MakeRequest(1, 5, 0, 0, 0x0001), "modbus: state '0x0001' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
      {"write coils 1969", MakeRequest(1, 15, 0, 1969, 0, many),
       "modbus: quantity '1969' must be between '1' and '1968'"},
      {"write coils short data", MakeRequest(1, 15, 0, 17, 0, two),
       "modbus: data length '2' does not match quantity '17' (want '3' bytes)"},
      {"write regs 123", MakeRequest(1, 16, 0, 123, 0, many), nullptr},
      {"write regs 124", MakeRequest(1, 16, 0, 124, 0, many), "modbus: quantity '124' must be between '1' and '123'"},
      {"write regs long data", MakeRequest(1, 16, 0, 1, 0, four),
       "modbus: data length '4' does not match quantity '1' (want '2' bytes)"},
      {"function 7", MakeRequest(1, 7, 0, 1), "modbus: function code '7' is not supported"},
  };
  for (const auto& c : cases) {
    const auto status = CheckRequest(c.request);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      // The whole message is compared, so its numbers and quoting are part of the contract.
      EXPECT_EQ(status.error(), c.error) << c.name;
    }
  }
}

TEST(CheckResponse, ReturnsTheDataOfGoodResponses) {
  const Request read = MakeRequest(1, 3, 0x10, 2);
  // The data is a view into the frame, which must stay alive.
  const Bytes read_frame = WithCrc({0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD});
  // The returned view skips slave, function and byte count and stops before the CRC.
  auto got = CheckResponse(read, read_frame);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{0x12, 0x34, 0xAB, 0xCD}));

  // 10 coils: two bytes, lowest address in the least significant bit.
  const Request coils = MakeRequest(1, 1, 0, 10);
  // Slave, function, byte count, two coil bytes and two CRC bytes make 7.
  EXPECT_EQ(ResponseLength(coils), 7u);
  // 0x05 sets coils 0 and 2, and 0x03 sets coils 8 and 9.
  const Bytes coils_frame = WithCrc({0x01, 0x01, 0x02, 0x05, 0x03});
  got = CheckResponse(coils, coils_frame);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{0x05, 0x03}));

  const Bytes regs{0, 1, 0, 2, 0, 3};
  // A multiple-write answer echoes address 0x0064 (100) and quantity 3; its data is the echoed
  // quantity.
  const Bytes write_frame = WithCrc({0x09, 0x10, 0x00, 0x64, 0x00, 0x03});
  got = CheckResponse(MakeRequest(9, 16, 100, 3, 0, regs), write_frame);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(Bytes(got->begin(), got->end()), (Bytes{0x00, 0x03}));
}

TEST(CheckResponse, RejectsResponsesThatDoNotAnswerTheRequest) {
  const Request read = MakeRequest(1, 3, 0x10, 2);
  const Request single = MakeRequest(1, 6, 0x10, 0, 0x1234);
  Bytes bad_crc = WithCrc({0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD});
  // Flipping one bit of the CRC's high byte is enough to fail the check.
  bad_crc.back() ^= 0x01;
  struct Case {
    const char* name;
    Request request;
    Bytes frame;
    std::string error;
    // Non-exception failures default to kFrame with code 0; exception cases set the kind and the
    // slave's exception code.
    utils::ErrorKind kind = utils::ErrorKind::kFrame;
    int code = 0;
  } cases[] = {
      {"bad crc", read, bad_crc, "modbus: response crc"},
      {"too short", read, {0x01, 0x03, 0x00}, "modbus: response length '3' is too short"},
      {"other slave", read, WithCrc({0x02, 0x03, 0x04, 0, 0, 0, 0}),
       "modbus: response slave id '2' does not match request '1'"},
      {"exception", read, WithCrc({0x01, 0x83, 0x02}),
       "modbus: exception '2' (illegal data address), function '3'", utils::ErrorKind::kException, 2},
      {"busy", single, WithCrc({0x01, 0x86, 0x06}), "modbus: exception '6' (server device busy), function '6'",
       utils::ErrorKind::kException, 6},
      {"other function", read, WithCrc({0x01, 0x04, 0x04, 0, 0, 0, 0}),
       "modbus: response function code '4' does not match request '3'"},
      {"short data", read, WithCrc({0x01, 0x03, 0x02, 0, 0}), "modbus: response length '7' does not match expected '9'"},
      {"byte count", read, WithCrc({0x01, 0x03, 0x05, 0, 0, 0, 0}),
       "modbus: response byte count '5' does not match request '4'"},
      {"echoed address", single, WithCrc({0x01, 0x06, 0x00, 0x11, 0x12, 0x34}),
       "modbus: response address '17' does not match request '16'"},
      {"echoed value", single, WithCrc({0x01, 0x06, 0x00, 0x10, 0x12, 0x35}),
       "modbus: response value '4661' does not match request '4660'"},
  };
  for (const auto& c : cases) {
    auto got = CheckResponse(c.request, c.frame);
    ASSERT_FALSE(got.ok()) << c.name;
    // rfind at position 0 tests for a prefix, so the "bad crc" case matches whatever detail
    // follows.
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
    EXPECT_EQ(got.failure().kind, c.kind) << c.name;
    EXPECT_EQ(got.failure().code, c.code) << c.name;
  }
}

TEST(SlaveSide, ResponsesBuiltForARequestPassTheMastersChecks) {
  Bytes frame;
  const Bytes data{0xDE, 0xAD, 0xBE, 0xEF};
  const Request read = MakeRequest(0xF8, 4, 7, 2);
  EncodeResponse(read, data, frame);
  auto got = CheckResponse(read, frame);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(Bytes(got->begin(), got->end()), data);

  // The same buffer is reused; the exception frame replaces the earlier response before
  // CheckResponse sees it.
  EncodeException(0xF8, 4, 4, frame);
  got = CheckResponse(read, frame);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "modbus: exception '4' (server device failure), function '4'");

  // Lengths of partial request frames as the simulator sees them arrive.
  EXPECT_FALSE(RequestLength(Bytes{0x01}).has_value());
  // A function 16 request's length is known only once its byte count at index 6 arrives. With a
  // count of 4 it is 7 header bytes + 4 data + 2 CRC = 13.
  EXPECT_FALSE(RequestLength(Bytes{0x01, 0x10, 0, 0, 0, 2}).has_value());
  EXPECT_EQ(RequestLength(Bytes{0x01, 0x10, 0, 0, 0, 2, 4}).value_or(0), 13u);
  // This answer is a length of 0, distinct from an unknown length; value_or(99) keeps the two
  // apart.
  EXPECT_EQ(RequestLength(Bytes{0x01, 0x2B}).value_or(99), 0u);
  // The two zero bytes are not this body's CRC, so decoding fails.
  EXPECT_FALSE(DecodeRequest(Bytes{0x01, 0x03, 0, 0, 0, 1, 0, 0}).ok());
}

}  // namespace
}  // namespace rtu
