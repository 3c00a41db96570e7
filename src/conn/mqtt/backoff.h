#pragma once
// The pauses between reconnect attempts after a lost link: doubled from `first` up to `longest`,
// each drawn between half and all of the current step, so that the gateways of one site, which
// lose their broker together, do not all come back at the same instant.
//
// Not thread-safe: one owner (the client's supervisor).

#include <chrono>
#include <cstdint>
#include <random>

namespace mqtt {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint32_t seed);

  // The pause before the next attempt; the step after it doubles, up to `longest`.
  std::chrono::milliseconds Next();
  // The link came up: the next loss starts again from `first`.
  void Reset() { step_ = first_; }

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  std::chrono::milliseconds step_;
  std::mt19937 jitter_;  // its seeding mixes the seed: near seeds give unrelated pauses
};

}  // namespace mqtt
