// The master's exchange (Handle over a Framing and a Transport) on an in-memory stream: every
// step made to fail in turn, stale and foreign answers, every framing.
#include "memory_transport.h"
#include "rtu/client.h"
#include "rtu/handle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace rtu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A slave that answers every read of holding registers with 0x0100 + address for each register,
// in the framing of the request.
Bytes Serve(Framing::Kind kind, const Bytes& request) {
  Bytes rtu_frame;
  if (kind == Framing::Kind::kMbap) {
    rtu_frame.assign(request.begin() + 6, request.end());
    AppendCrc(rtu_frame);
  } else if (kind == Framing::Kind::kAscii) {
    if (!AsciiFraming::Decode(request, rtu_frame, "request").ok()) return {};
    AppendCrc(rtu_frame);
  } else {
    rtu_frame = request;
  }
  auto r = DecodeRequest(rtu_frame);
  if (!r.ok()) return {};
  Bytes data;
  for (std::uint16_t i = 0; i < r->Quantity; ++i) {
    data.push_back(0x01);
    data.push_back(static_cast<std::uint8_t>(r->Address + i));
  }
  Bytes answer;
  EncodeResponse(*r, data, answer);
  if (kind == Framing::Kind::kRtu) return answer;
  if (kind == Framing::Kind::kAscii) {
    Bytes ascii;
    AsciiFraming::Encode(std::span(answer).first(answer.size() - 2), ascii);
    return ascii;
  }
  Bytes adu(request.begin(), request.begin() + 4);
  adu.push_back(static_cast<std::uint8_t>((answer.size() - 2) >> 8));
  adu.push_back(static_cast<std::uint8_t>(answer.size() - 2));
  adu.insert(adu.end(), answer.begin(), answer.end() - 2);
  return adu;
}

struct Line {
  explicit Line(Framing::Kind kind, MemoryTransport::State& state) {
    HandleConfig config;
    // An exchange's trace arrives as one block of lines, each ending with '\n'.
    config.Trace = [this](std::string_view lines) {
      for (std::size_t end; (end = lines.find('\n')) != std::string_view::npos; lines.remove_prefix(end + 1)) {
        trace.emplace_back(lines.substr(0, end));
      }
    };
    handle = std::make_shared<Handle>(config, Framing(kind), std::make_unique<MemoryTransport>(state));
    handle->SetSlaveId(1);
    client = std::make_unique<Client>(handle);
  }
  std::vector<std::string> trace;
  std::shared_ptr<Handle> handle;
  std::unique_ptr<Client> client;
};

// Beast's fail loop: the n-th operation breaks, for n = 0, 1, ... until a request gets through
// untouched. Each failure is a broken stream or a refused open, never a wrong value, and the
// next request opens a new stream and succeeds.
TEST(Master, EveryStepMayBreakAndTheNextRequestRecovers) {
  for (const auto kind : {Framing::Kind::kRtu, Framing::Kind::kMbap, Framing::Kind::kAscii}) {
    for (int n = 0;; ++n) {
      MemoryTransport::State state;
      state.peer = [kind](const Bytes& request) { return Serve(kind, request); };
      Line line(kind, state);
      state.fail_in = n;
      auto got = line.client->ReadHoldingRegisters(4, 3);
      if (got.ok()) {
        EXPECT_EQ(*got, (Bytes{1, 4, 1, 5, 1, 6}));
        EXPECT_GE(n, 3) << "open, write and at least one read";
        break;
      }
      EXPECT_TRUE(got.error() == "memory: connection refused" || got.error() == "EOF") << n << ": " << got.error();
      EXPECT_EQ(got.failure().kind, utils::ErrorKind::kPort) << n;
      const int opens = state.opens;
      auto again = line.client->ReadHoldingRegisters(4, 3);
      ASSERT_TRUE(again.ok()) << n << ": " << again.error();
      EXPECT_EQ(*again, (Bytes{1, 4, 1, 5, 1, 6}));
      EXPECT_EQ(state.opens, opens + 1) << n;
      ASSERT_LT(n, 20);
    }
  }
}

TEST(Master, ModbusTcpDiscardsAnswersOfOtherTransactionsAndUnits) {
  MemoryTransport::State state;
  state.peer = [](const Bytes& request) {
    Bytes good = Serve(Framing::Kind::kMbap, request);
    Bytes earlier = good;  // a late answer to the transaction before
    earlier[1] = static_cast<std::uint8_t>(earlier[1] - 1);
    earlier.back() = 0xEE;
    Bytes other_unit = good;
    other_unit[6] = 9;
    other_unit[other_unit.size() - 1] = 0xEF;  // .back() draws a false -Warray-bounds from g++ 12 under ASan
    Bytes all = earlier;
    all.insert(all.end(), other_unit.begin(), other_unit.end());
    all.insert(all.end(), good.begin(), good.end());
    return all;
  };
  Line line(Framing::Kind::kMbap, state);
  auto got = line.client->ReadHoldingRegisters(0, 2);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, (Bytes{1, 0, 1, 1}));
  ASSERT_EQ(line.trace.size(), 4u);
  EXPECT_EQ(line.trace[0], "modbus: sending 00 01 00 00 00 06 01 03 00 00 00 02");
  EXPECT_EQ(line.trace[1], "modbus: received (discarded) 00 00 00 00 00 07 01 03 04 01 00 01 ee");
  EXPECT_EQ(line.trace[2], "modbus: received (discarded) 00 01 00 00 00 07 09 03 04 01 00 01 ef");
  EXPECT_EQ(line.trace[3], "modbus: received 00 01 00 00 00 07 01 03 04 01 00 01 01");

  // Only foreign answers: the request times out, as with no answer at all.
  state.peer = [](const Bytes& request) {
    Bytes wrong = Serve(Framing::Kind::kMbap, request);
    wrong[0] ^= 0x80;
    return wrong;
  };
  auto lost = line.client->ReadHoldingRegisters(0, 2);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.failure().kind, utils::ErrorKind::kTimeout) << lost.error();
}

TEST(Master, StaleInputIsDroppedBeforeEachRequest) {
  for (const auto kind : {Framing::Kind::kRtu, Framing::Kind::kMbap, Framing::Kind::kAscii}) {
    MemoryTransport::State state;
    state.peer = [kind](const Bytes& request) { return Serve(kind, request); };
    Line line(kind, state);
    ASSERT_TRUE(line.handle->Connect().ok());
    state.input = {0x01, 0x03, 0x02, 0xDE, 0xAD, 0x00, 0x00};  // a late answer of someone else
    auto got = line.client->ReadHoldingRegisters(9, 1);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, (Bytes{1, 9}));
  }
}

}  // namespace
}  // namespace rtu
