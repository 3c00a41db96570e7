#pragma once
// An in-memory Transport for the master's tests: a scripted peer answers each written frame at
// once, and a fail countdown breaks the stream at the n-th operation (Open, Write or ReadSome),
// as Beast's test stream does with its fail_count. Never waits: a read with nothing to read is a
// time-out straight away.

#include "rtu/transport.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace rtu {

class MemoryTransport final : public Transport {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Called with every frame written; returns what the peer sends back (empty: no answer).
  using Peer = std::function<Bytes(const Bytes& request)>;

  struct State {
    Peer peer;
    std::deque<std::uint8_t> input;  // sent by the peer, not read yet
    std::size_t chunk = 3;           // ReadSome hands out at most this many bytes a call
    int fail_in = -1;                // operations left before one fails; -1: none fails
    int opens = 0;
    std::vector<Bytes> written;
    bool open = false;
  };

  explicit MemoryTransport(State& state) : s_(state) {}

  utils::Status Open(Clock::time_point) override {
    if (Fails()) return utils::Err(utils::ErrorKind::kPort, "memory: connection refused");
    s_.open = true;
    ++s_.opens;
    return {};
  }
  utils::Status Close() override {
    s_.open = false;
    return {};
  }
  bool IsOpen() const override { return s_.open; }
  utils::Status Write(std::span<const std::uint8_t> bytes, Clock::time_point) override {
    if (!s_.open) return utils::Err(utils::ErrorKind::kPort, "memory: closed");
    if (Fails()) return Broken();
    s_.written.emplace_back(bytes.begin(), bytes.end());
    if (s_.peer) {
      const Bytes answer = s_.peer(s_.written.back());
      s_.input.insert(s_.input.end(), answer.begin(), answer.end());
    }
    return {};
  }
  utils::Result<std::size_t> ReadSome(std::span<std::uint8_t> out, Clock::time_point) override {
    if (!s_.open) return utils::Err(utils::ErrorKind::kPort, "memory: closed");
    if (Fails()) return Broken();
    if (s_.input.empty()) return utils::Err(utils::ErrorKind::kTimeout, "memory: read timeout");
    std::size_t n = 0;
    while (n < out.size() && n < s_.chunk && !s_.input.empty()) {
      out[n++] = s_.input.front();
      s_.input.pop_front();
    }
    return n;
  }
  void DropInput() override { s_.input.clear(); }

 private:
  bool Fails() { return s_.fail_in >= 0 && s_.fail_in-- == 0; }
  utils::Error Broken() {
    s_.open = false;
    return utils::Err(utils::ErrorKind::kPort, "EOF");
  }

  State& s_;
};

}  // namespace rtu
