#pragma once
// The simulator's device file (JSON); `rtu-sim --help` documents the format.

#include "utils/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rtusim {

// How a value changes on every tick.
enum class Change { kFixed, kCounter, kRamp, kRandomWalk, kToggle };

// One entry of an area: `Values` laid out from `Offset` (registers: each takes the width of
// `Type`), or one changing value.
struct Entry {
  std::uint16_t Offset = 0;
  std::string Type = "uint16";  // uint16 int16 uint32 int32 float32 uint64 int64 float64
  bool WordSwap = false;        // register order reversed ("CDAB", "DCBA")
  bool ByteSwap = false;        // bytes swapped in each register ("BADC", "DCBA")
  std::vector<double> Values;
  Change Kind = Change::kFixed;
  double Start = 0, Step = 1, Min = 0, Max = 65535;
};

enum class FaultMode { kNone, kNoAnswer, kBadCrc, kException, kGarbage };

struct Fault {
  FaultMode Mode = FaultMode::kNone;
  std::uint8_t Code = 4;     // exception code
  int DelayMs = 0;           // every answer held back this long
  std::uint32_t Every = 1;   // the fault hits every Nth request (1: all)
  std::size_t Length = 7;    // garbage bytes
};

// What a slave keeps of a write it acknowledges: all of it, nothing (a device that takes a
// value and drops it), or each holding register clamped to Min..Max (a set-point with limits).
// Coils are kept as written in every mode but kIgnore.
enum class WriteMode { kStore, kIgnore, kClamp };

struct WritePolicy {
  WriteMode Mode = WriteMode::kStore;
  std::uint16_t Min = 0, Max = 65535;
};

struct SlaveConfig {
  std::vector<std::uint8_t> Ids;
  std::vector<Entry> Coils, Discrete, Holding, Input;
  Fault Faults;
  WritePolicy Writes;
};

struct SimConfig {
  int TickMs = 1000;
  std::uint32_t Seed = 1;
  std::vector<SlaveConfig> Slaves;
};

utils::Result<SimConfig> ParseSimConfig(const std::string& text);

// Registers taken by one value of `type` (0 for an unknown type).
int RegistersOf(const std::string& type);

}  // namespace rtusim
