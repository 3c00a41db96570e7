#pragma once

#include "rtu/frame.h"
#include "sim_config.h"

#include <cstdint>
#include <random>
#include <vector>

namespace rtusim {

// One simulated slave: four data areas over the whole address space (allocated on first use),
// changing values advanced by Tick, and the configured faults.
class Slave {
 public:
  Slave(const SlaveConfig& config, std::uint32_t seed);

  // kCorrupt: a reply whose CRC the bad_crc fault has damaged.
  enum class Outcome { kReply, kSilent, kCorrupt };
  // Builds the answer to `request` (addressed to this slave) in `out`, faults applied.
  Outcome Answer(const rtu::Request& request, std::vector<std::uint8_t>& out);
  // A broadcast (slave id 0) write: applied, never answered.
  void ApplyBroadcast(const rtu::Request& request);
  // Advances every changing value by one step.
  void Tick();
  int DelayMs() const { return faults_.DelayMs; }

 private:
  struct Changing {
    Entry entry;
    double current = 0;
    bool registers = false;
    std::vector<std::uint16_t>* words = nullptr;
    std::vector<std::uint8_t>* bits = nullptr;
  };

  // The exception code a request deserves, or 0 when it can be served.
  std::uint8_t Validate(const rtu::Request& request) const;
  void Serve(const rtu::Request& request, std::vector<std::uint8_t>& out);
  void Write(const Entry& e, std::size_t index, double value, std::vector<std::uint16_t>& words);
  static std::vector<std::uint16_t>& Words(std::vector<std::uint16_t>& area);
  static std::vector<std::uint8_t>& Bits(std::vector<std::uint8_t>& area);

  // The register value kept of a write of `written` (the write policy applied).
  std::uint16_t Kept(std::uint16_t written) const;

  std::vector<std::uint8_t> coils_, discrete_;
  std::vector<std::uint16_t> holding_, input_;
  std::vector<Changing> changing_;
  Fault faults_;
  WritePolicy writes_;
  std::uint64_t requests_ = 0;
  std::mt19937 random_;
  std::vector<std::uint8_t> data_;  // scratch for read data
};

}  // namespace rtusim
