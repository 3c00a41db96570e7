/*
 * Simulates one Modbus RTU slave: four data areas plus values that change over time, serving
 * requests and injecting the configured faults. The constructor writes fixed entries and the
 * starting values of changing entries into the areas. Tick advances the changing values, and
 * Answer decides per request whether a fault hits before Serve builds a normal reply. Writes pass
 * through ApplyBroadcast, which applies the write policy. Every area is a 65536-slot vector that
 * is allocated on first use.
 */
#include "slave.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rtusim {
namespace {

constexpr std::size_t kAddressSpace = 65536;

// The value as big-endian bytes of its type's width.
std::vector<std::uint8_t> Encode(const std::string& type, double x) {
  // A uint64 at 9.2e18 or above is cast directly because llround only covers the long long range.
  // Other integer values are rounded, so int16 -1 gives raw all-ones and the bytes FF FF.
  std::uint64_t raw = 0;
  const int registers = RegistersOf(type);
  if (type == "float32") {
    raw = std::bit_cast<std::uint32_t>(static_cast<float>(x));
  } else if (type == "float64") {
    raw = std::bit_cast<std::uint64_t>(x);
  } else if (type == "uint64" && x >= 9.2e18) {
    raw = static_cast<std::uint64_t>(x);
  } else {
    raw = static_cast<std::uint64_t>(std::llround(x));
  }
  std::vector<std::uint8_t> bytes(2 * static_cast<std::size_t>(registers));
  // The low-order bytes of raw fill the vector from the end, giving big-endian order. For a
  // 1-register type, only the lowest 16 bits survive.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[bytes.size() - 1 - i] = static_cast<std::uint8_t>(raw >> (8 * i));
  }
  return bytes;
}

}  // namespace

std::vector<std::uint16_t>& Slave::Words(std::vector<std::uint16_t>& area) {
  // Growing the vector on first use lets an area that is never touched cost nothing; reading it
  // then returns zeros.
  if (area.empty()) area.assign(kAddressSpace, 0);
  return area;
}

std::vector<std::uint8_t>& Slave::Bits(std::vector<std::uint8_t>& area) {
  if (area.empty()) area.assign(kAddressSpace, 0);
  return area;
}

// Writes the `index`-th value of `e`, each value taking n registers. For uint32 0x11223344 the
// plain order is 1122 3344, WordSwap gives 3344 1122 and ByteSwap gives 2211 4433. Registers past
// 65535 are dropped.
void Slave::Write(const Entry& e, std::size_t index, double value, std::vector<std::uint16_t>& words) {
  const std::vector<std::uint8_t> bytes = Encode(e.Type, value);
  const std::size_t n = bytes.size() / 2;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t from = e.WordSwap ? n - 1 - r : r;
    std::uint8_t hi = bytes[2 * from], lo = bytes[2 * from + 1];
    if (e.ByteSwap) std::swap(hi, lo);
    const std::size_t at = e.Offset + index * n + r;
    if (at < kAddressSpace) words[at] = static_cast<std::uint16_t>((hi << 8) | lo);
  }
}

Slave::Slave(const SlaveConfig& config, std::uint32_t seed)
    : faults_(config.Faults), writes_(config.Writes), random_(seed) {
  struct Area {
    const std::vector<Entry>* entries;
    std::vector<std::uint16_t>* words;
    std::vector<std::uint8_t>* bits;
  } areas[] = {{&config.Coils, nullptr, &coils_},
               {&config.Discrete, nullptr, &discrete_},
               {&config.Holding, &holding_, nullptr},
               {&config.Input, &input_, nullptr}};
  for (const auto& a : areas) {
    for (const Entry& e : *a.entries) {
      // A changing entry keeps one value at Offset, and any further Values are ignored. A toggle
      // starts from Values[0] (or 0) and the other kinds start from Start.
      if (e.Kind != Change::kFixed) {
        Changing c{e, e.Kind == Change::kToggle ? (e.Values.empty() ? 0 : e.Values[0]) : e.Start, a.words != nullptr,
                   a.words, a.bits};
        changing_.push_back(c);
        continue;
      }
      for (std::size_t i = 0; i < e.Values.size(); ++i) {
        if (a.words != nullptr) {
          Write(e, i, e.Values[i], Words(*a.words));
        } else if (e.Offset + i < kAddressSpace) {
          Bits(*a.bits)[e.Offset + i] = e.Values[i] != 0 ? 1 : 0;
        }
      }
    }
  }
  // Changing values are written after every fixed entry, so at an overlapping address the changing
  // value wins.
  for (Changing& c : changing_) {
    if (c.registers) {
      Write(c.entry, 0, c.current, Words(*c.words));
    } else {
      Bits(*c.bits)[c.entry.Offset] = c.current != 0 ? 1 : 0;
    }
  }
}

void Slave::Tick() {
  for (Changing& c : changing_) {
    const Entry& e = c.entry;
    switch (e.Kind) {
      case Change::kCounter: c.current += e.Step; break;
      case Change::kRamp:
        c.current += e.Step;
        // A ramp wraps to Min once it passes Max. With start 0, step 30 and max 100 it goes 30,
        // 60, 90, then 0.
        if (c.current > e.Max) c.current = e.Min;
        break;
      case Change::kRandomWalk: {
        std::uniform_real_distribution<double> d(-e.Step, e.Step);
        // The random walk moves uniformly within ±Step and stays inside Min..Max.
        c.current = std::clamp(c.current + d(random_), e.Min, e.Max);
        break;
      }
      case Change::kToggle: c.current = c.current != 0 ? 0 : 1; break;
      case Change::kFixed: break;
    }
    if (c.registers) {
      Write(e, 0, c.current, Words(*c.words));
    } else {
      Bits(*c.bits)[e.Offset] = c.current != 0 ? 1 : 0;
    }
  }
}

// These are Modbus exception codes: 1 for an unsupported function, 3 for a failed request check,
// and 2 when the range runs past the address space. For example, address 65535 with quantity 2
// needs 65537 slots and gets code 2.
std::uint8_t Slave::Validate(const rtu::Request& r) const {
  if (!rtu::IsSupported(r.Function)) return 1;
  if (!rtu::CheckRequest(r).ok()) return 3;
  const bool single = r.Function == rtu::kWriteSingleCoil || r.Function == rtu::kWriteSingleRegister;
  const std::size_t count = single ? 1 : r.Quantity;
  if (r.Address + count > kAddressSpace) return 2;
  return 0;
}

void Slave::Serve(const rtu::Request& r, std::vector<std::uint8_t>& out) {
  if (const std::uint8_t code = Validate(r); code != 0) {
    rtu::EncodeException(r.SlaveId, r.Function, code, out);
    return;
  }
  data_.clear();
  switch (r.Function) {
    case rtu::kReadCoils:
    case rtu::kReadDiscreteInputs: {
      auto& bits = Bits(r.Function == rtu::kReadCoils ? coils_ : discrete_);
      // Coils are packed LSB-first, eight to a byte. For quantity 10 this makes two bytes, and bit
      // 9 is bit 1 of data_[1].
      data_.assign((r.Quantity + 7) / 8, 0);
      for (std::size_t i = 0; i < r.Quantity; ++i) {
        if (bits[r.Address + i]) data_[i / 8] = static_cast<std::uint8_t>(data_[i / 8] | (1u << (i % 8)));
      }
      break;
    }
    case rtu::kReadHoldingRegisters:
    case rtu::kReadInputRegisters: {
      auto& words = Words(r.Function == rtu::kReadHoldingRegisters ? holding_ : input_);
      for (std::size_t i = 0; i < r.Quantity; ++i) {
        data_.push_back(static_cast<std::uint8_t>(words[r.Address + i] >> 8));
        data_.push_back(static_cast<std::uint8_t>(words[r.Address + i] & 0xFF));
      }
      break;
    }
    // The write functions fall through here, and the response is still encoded even when the write
    // policy drops the data.
    default: ApplyBroadcast(r);
  }
  rtu::EncodeResponse(r, data_, out);
}

std::uint16_t Slave::Kept(std::uint16_t written) const {
  // For example, with Min 10 and Max 50 a write of 70 is kept as 50. In the other modes the
  // written value is kept unchanged.
  return writes_.Mode == WriteMode::kClamp ? std::clamp(written, writes_.Min, writes_.Max) : written;
}

void Slave::ApplyBroadcast(const rtu::Request& r) {
  // Validation is repeated here because broadcasts arrive without passing through Serve.
  if (Validate(r) != 0 || writes_.Mode == WriteMode::kIgnore) return;
  switch (r.Function) {
    case rtu::kWriteSingleCoil: Bits(coils_)[r.Address] = r.Value == 0xFF00 ? 1 : 0; break;
    case rtu::kWriteSingleRegister: Words(holding_)[r.Address] = Kept(r.Value); break;
    case rtu::kWriteMultipleCoils:
      for (std::size_t i = 0; i < r.Quantity; ++i) Bits(coils_)[r.Address + i] = (r.Data[i / 8] >> (i % 8)) & 1;
      break;
    case rtu::kWriteMultipleRegisters:
      for (std::size_t i = 0; i < r.Quantity; ++i) {
        Words(holding_)[r.Address + i] = Kept(static_cast<std::uint16_t>((r.Data[2 * i] << 8) | r.Data[2 * i + 1]));
      }
      break;
    default: break;
  }
}

Slave::Outcome Slave::Answer(const rtu::Request& request, std::vector<std::uint8_t>& out) {
  ++requests_;
  // requests_ counts every request, so with Every 3 the fault hits the 3rd, 6th and later
  // multiples. The parser keeps Every at 1 or above.
  const bool hit = faults_.Mode != FaultMode::kNone && requests_ % faults_.Every == 0;
  if (!hit) {
    Serve(request, out);
    return Outcome::kReply;
  }
  switch (faults_.Mode) {
    case FaultMode::kNoAnswer: return Outcome::kSilent;
    case FaultMode::kException: rtu::EncodeException(request.SlaveId, request.Function, faults_.Code, out); break;
    case FaultMode::kGarbage: {
      out.resize(faults_.Length);
      std::uniform_int_distribution<int> byte(0, 255);
      for (auto& b : out) b = static_cast<std::uint8_t>(byte(random_));
      break;
    }
    case FaultMode::kBadCrc:
      Serve(request, out);
      // The normal reply is built first and then its final byte is flipped, so a receiver's CRC
      // check fails.
      out.back() ^= 0xFF;
      return Outcome::kCorrupt;
    case FaultMode::kNone: break;
  }
  return Outcome::kReply;
}

}  // namespace rtusim
