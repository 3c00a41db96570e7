// Fuzz target: bytes from the broker cut into packets the way the reader does, fed in pieces whose
// sizes the input chooses. Every packet taken must have consumed bytes, a malformed stream must stay
// malformed, and a PUBLISH's parts must fit in what was fed.
//
// Input: one byte of piece size (1-64), then the stream.

#include "conn/mqtt/codec.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#define FUZZ_ASSERT(c) \
  do {                 \
    if (!(c)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0] % 64) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  mqtt::Decoder decoder;
  std::size_t fed = 0;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::string_view part = stream.substr(at, piece);
    decoder.Feed(part);
    fed += part.size();
    while (true) {
      const std::size_t before = decoder.Buffered();
      auto next = decoder.Next();
      if (!next.ok()) {
        FUZZ_ASSERT(!decoder.Next().ok());
        return 0;
      }
      if (!next->has_value()) {
        FUZZ_ASSERT(decoder.Buffered() == before);
        break;
      }
      FUZZ_ASSERT(decoder.Buffered() < before);
      taken += before - decoder.Buffered();
      const mqtt::Packet& p = **next;
      FUZZ_ASSERT(p.topic.size() + p.payload.size() <= fed);
      FUZZ_ASSERT(p.qos == 0 || p.qos == 1);
    }
  }
  FUZZ_ASSERT(taken + decoder.Buffered() == fed);
  return 0;
}
