// Fuzz target: the whole master exchange of one poll, in process. A device whose tags cover every
// data type (registers and bits, bit indexes, scaling, texts) is planned once; each input then
// answers every planned read: the master's request goes out through the transport interface
// (RTU, Modbus TCP or ASCII framing over an in-memory stream), the stream returns the input's
// answer bytes, and what the master takes is decoded into tags and written as the published
// payload.
//
// Input: a byte whose value modulo 3 is the framing (0 RTU, 1 Modbus TCP, 2 ASCII) and the rest the
// planned read to begin with, a flags byte, then the answers in turn, until the input is used up.
// Flag bit 1: each answer is the function and byte count the request asks for, followed by that
// many bytes of the input; without it, a length byte and that many bytes of the input. Flag bit 0
// wraps each answer in a correct frame for its request (slave id and CRC, MBAP header with its
// transaction id, or ':' hex LRC CR LF), so that what lies behind the frame checks is reached;
// bits 2-7 cut the stream into reads of that many bytes (0: whatever is there).

#include "driver/payload.h"
#include "driver/point.h"
#include "driver/tag.h"
#include "models/decode.h"
#include "rtu/ascii_framing.h"
#include "rtu/frame.h"
#include "rtu/framing.h"
#include "rtu/handle.h"
#include "rtu/transport.h"
#include "services/device/completion.h"
#include "services/device/decode.h"
#include "services/device/read_plan.h"
#include "utils/data_type.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define FUZZ_ASSERT(c) \
  do {                 \
    if (!(c)) __builtin_trap(); \
  } while (0)

namespace {

// A stream whose answer to each request is the next piece of the input.
class ScriptedStream : public rtu::Transport {
 public:
  void Script(const std::uint8_t* data, std::size_t size, bool wrap, bool headed, std::size_t piece,
              rtu::Framing::Kind kind) {
    data_ = data;
    size_ = size;
    wrap_ = wrap;
    headed_ = headed;
    piece_ = piece;
    kind_ = kind;
    answer_.clear();
    at_ = 0;
  }

  utils::Status Open(Clock::time_point) override {
    open_ = true;
    return {};
  }
  utils::Status Close() override {
    open_ = false;
    return {};
  }
  bool IsOpen() const override { return open_; }

  utils::Status Write(std::span<const std::uint8_t> request, Clock::time_point) override {
    answer_.clear();
    at_ = 0;
    // The request's slave id, function and quantity (a read: id, function, address, quantity).
    std::uint8_t head[6];
    if (kind_ == rtu::Framing::Kind::kAscii) {
      auto hex = [](std::uint8_t c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
      for (std::size_t i = 0; i < 6; ++i) head[i] = static_cast<std::uint8_t>(hex(request[1 + 2 * i]) << 4 | hex(request[2 + 2 * i]));
    } else {
      std::copy_n(request.begin() + (kind_ == rtu::Framing::Kind::kMbap ? 6 : 0), 6, head);
    }
    pdu_.clear();
    if (headed_) {
      // The function and byte count the request asks for; the data from the input.
      const std::size_t quantity = head[4] << 8 | head[5];
      const std::size_t count = head[1] <= rtu::kReadDiscreteInputs ? (quantity + 7) / 8 : 2 * quantity;
      const std::size_t n = std::min(count, size_);
      pdu_ = {head[1], static_cast<std::uint8_t>(count)};
      pdu_.insert(pdu_.end(), data_, data_ + n);
      data_ += n;
      size_ -= n;
    } else {
      if (size_ == 0) return {};
      const std::size_t n = std::min<std::size_t>(data_[0], size_ - 1);
      pdu_.assign(data_ + 1, data_ + 1 + n);
      data_ += n + 1;
      size_ -= n + 1;
    }
    if (!wrap_) {
      answer_ = pdu_;
      return {};
    }
    switch (kind_) {
      case rtu::Framing::Kind::kRtu:
        answer_.push_back(head[0]);
        answer_.insert(answer_.end(), pdu_.begin(), pdu_.end());
        rtu::AppendCrc(answer_);
        break;
      case rtu::Framing::Kind::kMbap: {
        const std::size_t length = pdu_.size() + 1;
        answer_ = {request[0], request[1], 0, 0, static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length), head[0]};
        answer_.insert(answer_.end(), pdu_.begin(), pdu_.end());
        break;
      }
      case rtu::Framing::Kind::kAscii: {
        pdu_.insert(pdu_.begin(), head[0]);
        rtu::AsciiFraming::Encode(pdu_, answer_);
        break;
      }
    }
    return {};
  }

  utils::Result<std::size_t> ReadSome(std::span<std::uint8_t> out, Clock::time_point) override {
    if (at_ == answer_.size()) return utils::Err(utils::ErrorKind::kTimeout, "read timeout");
    std::size_t n = std::min(out.size(), answer_.size() - at_);
    if (piece_ != 0) n = std::min(n, piece_);
    std::copy_n(answer_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

  // Whether the input is used up: the requests after it would all go unanswered.
  bool Exhausted() const { return size_ == 0; }

  void DropInput() override {
    answer_.clear();
    at_ = 0;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool wrap_ = false;
  bool headed_ = false;
  std::size_t piece_ = 0;
  rtu::Framing::Kind kind_ = rtu::Framing::Kind::kRtu;
  bool open_ = false;
  std::vector<std::uint8_t> pdu_;
  std::vector<std::uint8_t> answer_;
  std::size_t at_ = 0;
};

// One device with a tag of every data type in the holding and input registers, bits, bit indexes,
// texts and scaled values.
std::string DeviceDocument() {
  std::string tags;
  auto add = [&](const std::string& id, int area, int offset, const std::string& type, const std::string& extra) {
    if (!tags.empty()) tags += ",";
    tags += R"({"id":")" + id + R"(","area":)" + std::to_string(area) + R"(,"offset":)" + std::to_string(offset) +
            R"(,"dataType":")" + type + "\"" + extra + "}";
  };
  for (int area : {3, 4}) {
    int offset = 0;
    for (int t = 0; t <= static_cast<int>(utils::DataType::String); ++t) {
      const auto type = static_cast<utils::DataType>(t);
      const std::string name(utils::DataTypeName(type));
      const std::size_t size = utils::ValueSize(type);
      const int registers = size == 0 ? 3 : static_cast<int>((size + 1) / 2);
      std::string extra = size == 0 ? R"(,"length":3)" : "";
      if (t % 3 == 1) extra += R"(,"fixed":2,"tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":10})";
      if (t % 3 == 2) extra += R"(,"mod":0.1,"range":{"minValue":0,"maxValue":100,"active":"boundary"})";
      add("r" + std::to_string(area) + "-" + name, area, offset, name, extra);
      offset += registers;
      // Every other type also gives a bit of its first register.
      if (t % 2 == 0) add("b" + std::to_string(area) + "-" + name, area, offset - registers, name, R"(,"index":3)");
    }
    // A second read, apart from the first.
    add("far" + std::to_string(area), area, offset + 40, "UInt16BE", "");
  }
  for (int area : {1, 2}) {
    for (int offset = 0; offset < 12; offset += 1 + offset % 3) {
      add("c" + std::to_string(area) + "-" + std::to_string(offset), area, offset, "Boolean", "");
    }
  }
  return R"([{"id":"fuzz","device":{"settings":{"devPath":"/dev/null","address":7},"tags":[)" + tags +
         R"(]},"devices":[{"id":"meter","device":{"settings":{"address":7}}}]}])";
}

struct Plan {
  services::CompletedDevices devices;
  std::vector<services::ReadGroup> groups;
  std::vector<std::vector<std::shared_ptr<const driver::PreparedTag>>> prepared;  // per group, per tag
};

const Plan& ThePlan() {
  static const Plan* plan = [] {
    auto* p = new Plan;
    auto models = models::DecodeModels(DeviceDocument());
    FUZZ_ASSERT(models.ok());
    p->devices = services::completeDevices(*models, services::LineDefaults{});
    FUZZ_ASSERT(p->devices.Devices.size() == 1);
    p->groups = services::tagsTrim(p->devices.Devices.begin()->second);
    FUZZ_ASSERT(p->groups.size() > 4);
    for (const auto& group : p->groups) {
      auto& prepared = p->prepared.emplace_back();
      for (const models::Tag* tag : group.Tags) prepared.push_back(driver::PrepareTag(*tag));
    }
    return p;
  }();
  return *plan;
}

struct Master {
  ScriptedStream* stream;
  rtu::Handle* handle;
};

Master& MasterFor(rtu::Framing::Kind kind) {
  static Master masters[3] = {};
  Master& m = masters[static_cast<int>(kind)];
  if (m.handle == nullptr) {
    auto stream = std::make_unique<ScriptedStream>();
    m.stream = stream.get();
    rtu::HandleConfig config;
    config.Trace = [](std::string_view) {};
    m.handle = new rtu::Handle(config, rtu::Framing(kind), std::move(stream));
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto kind = static_cast<rtu::Framing::Kind>(data[0] % 3);
  const std::uint8_t flags = data[1];
  const Plan& plan = ThePlan();
  Master& master = MasterFor(kind);
  master.stream->Script(data + 2, size - 2, (flags & 1) != 0, (flags & 2) != 0, flags >> 2, kind);

  driver::Point point;
  point.ID = "fuzz";
  std::vector<json::Any> values;
  const std::size_t first = data[0] / 3 % plan.groups.size();
  for (std::size_t k = 0; k < plan.groups.size() && !master.stream->Exhausted(); ++k) {
    const std::size_t g = (first + k) % plan.groups.size();
    const services::ReadGroup& group = plan.groups[g];
    static constexpr std::uint8_t kFunctions[] = {rtu::kReadCoils, rtu::kReadDiscreteInputs,
                                                  rtu::kReadHoldingRegisters, rtu::kReadInputRegisters};
    const auto quantity = static_cast<std::uint16_t>(group.Quantity);
    const rtu::Request request = rtu::MakeRequest(7, kFunctions[group.Area - 1], static_cast<std::uint16_t>(group.Start), quantity);
    FUZZ_ASSERT(rtu::CheckRequest(request).ok());
    auto answer = master.handle->Transact(request);
    if (!answer) continue;
    const bool bits = group.Area <= 2;
    FUZZ_ASSERT(answer->size() == (bits ? (quantity + 7u) / 8u : 2u * quantity));
    values.clear();
    if (!services::decodeValues(group.Tags, *answer, values)) continue;
    FUZZ_ASSERT(values.size() == group.Tags.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      point.Fields.push_back(driver::Field{plan.prepared[g][i], std::move(values[i])});
    }
  }
  if (!point.Fields.empty()) (void)driver::WritePayload(point);
  return 0;
}
