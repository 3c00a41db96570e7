// Modbus TCP and ASCII framing and line addresses: plain functions over bytes, checked against
// published frames and hand-made answers.
#include "rtu/frame.h"
#include "rtu/framing.h"
#include "rtu/line_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The Modbus TCP request of the application protocol's example (read 3 holding registers from
// 0x006B of unit 0x11), transaction 1, and its answer.
TEST(MbapFraming, EncodesAndUnwrapsThePublishedExample) {
  // The MBAP framing prefixes a header of transaction id, protocol id, length and unit id, and
  // carries no CRC.
  Framing framing(Framing::Kind::kMbap);
  const Request read = MakeRequest(0x11, kReadHoldingRegisters, 0x006B, 3);
  Bytes out;
  framing.Encode(read, out);
  // The length field is 6: the unit byte plus the five-byte request PDU.
  EXPECT_EQ(out, (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
  const Bytes answer{0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x11, 0x03, 0x06, 0x02, 0x2B, 0x00, 0x00, 0x00, 0x64};
  // With only 3 bytes the header is incomplete, so 7 is asked for. Once the length field (9) is
  // read, the total is 6 + 9 = 15 bytes.
  EXPECT_EQ(framing.ExpectedLength(read, std::span(answer).first(3)), 7u);
  EXPECT_EQ(framing.ExpectedLength(read, std::span(answer).first(7)), answer.size());
  ASSERT_TRUE(framing.Belongs(read, answer));
  auto data = framing.Unwrap(read, answer);
  ASSERT_TRUE(data.ok()) << data.error();
  EXPECT_EQ(Bytes(data->begin(), data->end()), (Bytes{0x02, 0x2B, 0x00, 0x00, 0x00, 0x64}));

  // Each request takes the next transaction id; a write carries its data after the header.
  const Bytes regs{0x00, 0x0A, 0x01, 0x02};
  // Encode overwrites out rather than appending, as the exact match shows. The length 0x0B counts
  // unit, function, address, quantity, byte count and 4 data bytes.
  framing.Encode(MakeRequest(0x11, kWriteMultipleRegisters, 1, 2, 0, regs), out);
  EXPECT_EQ(out, (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x0B, 0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A,
                        0x01, 0x02}));
}

TEST(MbapFraming, AnswersOfAnotherTransactionProtocolOrUnitDoNotBelong) {
  Framing framing(Framing::Kind::kMbap);
  const Request read = MakeRequest(7, kReadInputRegisters, 0, 1);
  Bytes out;
  // Encode is called first so that the framing has a transaction id to match answers against.
  framing.Encode(read, out);  // transaction 1
  const Bytes good{0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x07, 0x04, 0x02, 0x12, 0x34};
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } cases[] = {{"transaction id", 1, 0x02}, {"protocol id", 3, 0x01}, {"unit id", 6, 0x08}};
  EXPECT_TRUE(framing.Belongs(read, good));
  for (const auto& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(framing.Belongs(read, bad)) << c.name;
  }
}

// In each case the length field agrees with the bytes given, so the failure comes from the PDU
// checks. For "short read", 6 + 5 = 11 bytes, against 6 + 7 = 13 for two registers.
TEST(MbapFraming, UnwrapRefusesWhatIsNoAnswer) {
  Framing framing(Framing::Kind::kMbap);
  const Request read = MakeRequest(1, kReadHoldingRegisters, 0, 2);
  const Request write = MakeRequest(1, kWriteSingleRegister, 5, 0, 0x1234);
  struct Case {
    const char* name;
    Request request;
    Bytes frame;
    std::string error;
  } cases[] = {
      {"exception", read, {0, 1, 0, 0, 0, 3, 1, 0x83, 0x02}, "modbus: exception '2' (illegal data address), function '3'"},
      {"short read", read, {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 1}, "modbus: response length '11' does not match expected '13'"},
      {"byte count", read, {0, 1, 0, 0, 0, 7, 1, 3, 5, 0, 1, 0, 2}, "modbus: response byte count '5' does not match request '4'"},
      {"function", read, {0, 1, 0, 0, 0, 7, 1, 4, 4, 0, 1, 0, 2}, "modbus: response function code '4' does not match request '3'"},
      {"echoed value", write, {0, 1, 0, 0, 0, 6, 1, 6, 0, 5, 0x12, 0x35}, "modbus: response value '4661' does not match request '4660'"},
      {"length field", read, {0, 1, 0, 0, 0, 1, 1}, "modbus: mbap length '1' is invalid"},
  };
  for (const auto& c : cases) {
    // A length no answer has ends the frame at its header.
    EXPECT_EQ(framing.ExpectedLength(c.request, c.frame), c.frame.size()) << c.name;
    auto got = framing.Unwrap(c.request, c.frame);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

// A default-constructed Framing is RTU, so it must match the plain frame functions.
TEST(RtuFraming, MatchesTheRtuFrameFunctions) {
  Framing framing;
  const Request read = MakeRequest(0x11, kReadHoldingRegisters, 0x006B, 3);
  Bytes framed, plain;
  framing.Encode(read, framed);
  EncodeRequest(read, plain);
  EXPECT_EQ(framed, plain);
  // With no bytes received, the expected length comes from the request alone.
  EXPECT_EQ(framing.ExpectedLength(read, {}), ResponseLength(read));
  const Bytes exception_prefix{0x11, 0x83};
  // A function byte with the high bit set makes the answer a fixed-length exception frame,
  // whatever the request asked for.
  EXPECT_EQ(framing.ExpectedLength(read, exception_prefix), kExceptionFrameLength);
}

// Device identification answers tell their own length, object by object: read byte by byte, the
// expected length grows until the frame is whole, on both framings; a short or mislabelled answer
// is refused.
TEST(DeviceIdentification, AnswerLengthFollowsItsObjects) {
  // The fifth MakeRequest argument is the read code here; 1 is accepted and 5 is refused.
  const Request ask = MakeRequest(1, kEncapsulatedInterface, 0, 0, 1);
  ASSERT_TRUE(CheckRequest(ask).ok());
  EXPECT_FALSE(CheckRequest(MakeRequest(1, kEncapsulatedInterface, 0, 0, 5)).ok()) << "read code 5";
  Framing rtu;
  Bytes out;
  rtu.Encode(ask, out);
  EXPECT_EQ(out, (Bytes{0x01, 0x2B, 0x0E, 0x01, 0x00, 0x70, 0x77}));

  // Basic objects: vendor "Acme", product "P1", revision "" (an empty object).
  const Bytes pdu{0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x03, 0x00, 0x04, 'A', 'c', 'm', 'e',
                  0x01, 0x02, 'P', '1', 0x02, 0x00};
  Bytes frame{0x01};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  AppendCrc(frame);
  std::size_t got = 0;
  // Prefixes of growing length are fed in turn. The predicted length must never overrun the frame
  // nor claim completeness before the last byte.
  while (got < frame.size()) {
    const std::size_t need = rtu.ExpectedLength(ask, std::span(frame).first(got));
    ASSERT_LE(need, frame.size()) << "after " << got << " bytes";
    ASSERT_GT(need, got) << "complete too early, after " << got << " bytes";
    // Stepping one byte at a time unless need is nearer probes every object boundary.
    got = std::min(need, got + 1);
  }
  EXPECT_EQ(rtu.ExpectedLength(ask, frame), frame.size());
  auto data = rtu.Unwrap(ask, frame);
  ASSERT_TRUE(data.ok()) << data.error();
  // Unwrap strips the function code and the MEI type as well, leaving read code, flags, count and
  // objects.
  EXPECT_EQ(Bytes(data->begin(), data->end()), Bytes(pdu.begin() + 2, pdu.end()));

  Framing mbap(Framing::Kind::kMbap);
  mbap.Encode(ask, out);
  EXPECT_EQ(out, (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x2B, 0x0E, 0x01, 0x00}));
  // The MBAP length counts the unit byte plus the PDU.
  Bytes adu{0x00, 0x01, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(pdu.size() + 1), 0x01};
  adu.insert(adu.end(), pdu.begin(), pdu.end());
  auto viaTcp = mbap.Unwrap(ask, adu);
  ASSERT_TRUE(viaTcp.ok()) << viaTcp.error();
  EXPECT_EQ(viaTcp->size(), pdu.size() - 2);

  Bytes cut(adu.begin(), adu.end() - 1);
  // The header is made to agree with the shortened frame, so only the object lengths reveal the
  // missing byte: 7 + 19 = 26 wanted, 25 given.
  cut[5] = static_cast<std::uint8_t>(cut[5] - 1);
  EXPECT_EQ(mbap.Unwrap(ask, cut).error(), "modbus: response length '25' does not match expected '26'");
  Bytes otherMei = adu;
  // Index 8 is the MEI type: 7 header bytes, then the function code.
  otherMei[8] = 0x0D;
  EXPECT_EQ(mbap.Unwrap(ask, otherMei).error(), "modbus: response MEI type '13' does not match request '14'");
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The application protocol's example again, in ASCII: the request as published, then answers
// good and broken. Broken ones fail with the texts the RTU checks use for the same fault.
TEST(AsciiFraming, EncodesThePublishedExampleAndChecksEveryAnswer) {
  Framing framing(Framing::Kind::kAscii);
  const Request read = MakeRequest(0x11, kReadHoldingRegisters, 0x006B, 3);
  Bytes out;
  framing.Encode(read, out);
  // The LRC is the two's complement of the byte sum: 0x11 + 0x03 + 0x6B + 0x03 = 0x82, and -0x82 =
  // 0x7E. The answer below works the same way, summing to 0xAB for an LRC of 0x55.
  EXPECT_EQ(out, Text(":1103006B00037E\r\n"));

  const Bytes want{0x02, 0x2B, 0x00, 0x00, 0x00, 0x64};
  struct Case {
    const char* name;
    const char* frame;
    std::string error;  // empty: the answer's data is `want`
  } cases[] = {
      {"good", ":110306022B0000006455\r\n", ""},
      {"lower-case hex", ":110306022b0000006455\r\n", ""},
      {"noise before the start", "\x7F\r:110306022B0000006455\r\n", ""},
      {"bad lrc", ":110306022B0000006456\r\n", "modbus: response lrc '0x56' does not match expected '0x55'"},
      {"odd hex", ":110306022B000000645\r\n", "modbus: response has an odd number '19' of hex digits"},
      {"not hex", ":110306022B00G0006455\r\n", "modbus: response character 0x47 is not a hex digit"},
      {"LF without CR", ":110306022B0000006455\n", "modbus: response does not end with CR LF"},
      {"no start", "110306022B0000006455\r\n", "modbus: response has no start ':'"},
      {"short frame", ":11EF\r\n", "modbus: response length '2' is too short"},
      {"short read", ":110304022B0000BB\r\n", "modbus: response length '8' does not match expected '10'"},
      {"another slave", ":120306022B0000006454\r\n", "modbus: response slave id '18' does not match request '17'"},
      {"exception", ":1183026A\r\n", "modbus: exception '2' (illegal data address), function '3'"},
  };
  for (const auto& c : cases) {
    const Bytes frame = Text(c.frame);
    // Complete at its LF, not a byte before; whatever follows the LF is not part of it.
    EXPECT_EQ(framing.ExpectedLength(read, std::span(frame).first(frame.size() - 1)), frame.size()) << c.name;
    Bytes more = frame;
    more.push_back(':');
    EXPECT_EQ(framing.ExpectedLength(read, more), frame.size()) << c.name;
    // Every case, broken ones included, is accepted by Belongs, so each failure is Unwrap's.
    ASSERT_TRUE(framing.Belongs(read, frame)) << c.name;
    auto got = framing.Unwrap(read, frame);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(Bytes(got->begin(), got->end()), want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
      // Only exception answers report kException; every other fault is a frame error.
      EXPECT_EQ(got.failure().kind, c.error.rfind("modbus: exception", 0) == 0 ? utils::ErrorKind::kException
                                                                               : utils::ErrorKind::kFrame)
          << c.name;
    }
  }
}

TEST(AsciiFraming, AFrameWithoutItsEndIsCompleteOnlyAtTheLongestLength) {
  // CR LF missing: reading goes on, one byte at a time, up to the longest ASCII frame.
  const Bytes open = Text(":110306022B0000006455");
  // Without CR LF each call asks for one more byte.
  EXPECT_EQ(AsciiFraming::ExpectedLength(open), open.size() + 1);
  // All '0' digits after the start never form an end, so the length is capped at kMaxLength.
  Bytes endless(AsciiFraming::kMaxLength, '0');
  endless[0] = ':';
  EXPECT_EQ(AsciiFraming::ExpectedLength(endless), AsciiFraming::kMaxLength);
  Bytes body;
  // The third argument is the word that appears in error messages.
  auto decoded = AsciiFraming::Decode(endless, body, "response");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "modbus: response does not end with CR LF");

  // The longest request fits: 123 registers written to slave 247.
  const Bytes regs(246, 0xA5);
  Framing framing(Framing::Kind::kAscii);
  Bytes out;
  framing.Encode(MakeRequest(247, kWriteMultipleRegisters, 0, 123, 0, regs), out);
  EXPECT_LE(out.size(), Framing::kMaxLength);
  ASSERT_TRUE(AsciiFraming::Decode(out, body, "request").ok());
  // The body holds slave, function, address, quantity, byte count and 246 data bytes; the LRC and
  // delimiters are not in it.
  EXPECT_EQ(body.size(), 1u + 6 + 246);
}

TEST(LineAddress, SerialPathsStayAndTcpAddressesAreParsed) {
  struct Case {
    const char* address;
    LineKind kind;
    const char* host;
    std::uint16_t port;
  } ok[] = {
      {"/dev/ttyUSB0", LineKind::kSerial, "", 0},
      {"", LineKind::kSerial, "", 0},
      {"TCP://10.0.0.1:502", LineKind::kSerial, "", 0},  // the schemes are lower case
      {"tcp://127.0.0.1:502", LineKind::kModbusTcp, "127.0.0.1", 502},
      {"rtu+tcp://gw-1.plant:4001", LineKind::kRtuOverTcp, "gw-1.plant", 4001},
      {"tcp://[::1]:1502", LineKind::kModbusTcp, "::1", 1502},
      {"rtu+tcp://[fe80::1%eth0]:65535", LineKind::kRtuOverTcp, "fe80::1%eth0", 65535},
      {"ascii+tcp://10.0.5.21:4001", LineKind::kAsciiOverTcp, "10.0.5.21", 4001},
  };
  for (const auto& c : ok) {
    auto line = ParseLineAddress(c.address);
    ASSERT_TRUE(line.ok()) << c.address << ": " << line.error();
    EXPECT_EQ(line->Kind, c.kind) << c.address;
    EXPECT_EQ(line->Host, c.host) << c.address;
    EXPECT_EQ(line->Port, c.port) << c.address;
    if (c.kind == LineKind::kSerial) {
      // A serial line keeps the whole address, even an empty one, as its path.
      EXPECT_EQ(line->Path, c.address);
    }
  }
  // These cover a missing port, an empty host, ports 0 and above 65535, non-digit ports, a
  // trailing path, an unbracketed IPv6 host, an unclosed bracket, and no colon after the bracket,
  // across all three TCP schemes.
  for (const char* bad : {"tcp://", "tcp://host", "tcp://:502", "tcp://host:0", "tcp://host:65536", "tcp://host:50x",
                          "tcp://host:502/", "tcp://::1:502", "tcp://[::1:502", "tcp://[::1]502", "rtu+tcp://h:-1",
                          "ascii+tcp://h"}) {
    auto line = ParseLineAddress(bad);
    ASSERT_FALSE(line.ok()) << bad;
    EXPECT_EQ(line.error().rfind(std::string("tcp: address '") + bad + "'", 0), 0u) << line.error();
  }
  // HostPort brackets the IPv6 host so the port's colon stays unambiguous, the inverse of parsing.
  EXPECT_EQ(HostPort("::1", 502), "[::1]:502");
  EXPECT_EQ(HostPort("10.0.0.1", 502), "10.0.0.1:502");
}

}  // namespace
}  // namespace rtu
