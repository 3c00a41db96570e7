#pragma once
// A long link on loopback, for tests and benchmarks of the platform links: a TCP proxy in front of a
// server that delays every byte, caps the rate and can go silent.
//
//   testsupport::LinkProxy link(broker.port(), {.delay = std::chrono::milliseconds(100)});
//   // connect to link.port(): every round trip now costs at least 200 ms
//   link.SetBlackHole(true);    // bytes are swallowed both ways; no FIN, no RST: the link just hangs
//   link.CutAll();              // every carried connection is reset now
//
// Each chunk read from one side is held until its arrival time + delay (in order), then written to
// the other side no faster than the rate cap. A side is not read while more than 4 MB of it wait, so
// a sender feels back-pressure as on a real link. An end of stream is carried like a byte (the
// other side's write half is shut once what came before it is delivered). Bytes that arrive or fall
// due during a black hole are dropped. One thread accepts; one thread per connection carries both
// ways; the destructor ends them all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace testsupport {

class LinkProxy {
 public:
  struct Options {
    std::chrono::milliseconds delay{0};  // added to every byte, each way (so a round trip gains 2*delay)
    std::size_t bytesPerSecond = 0;      // rate cap, each way; 0 = none
  };

  // Listens on 127.0.0.1, on a free port. (Two constructors: a default argument of a nested type
  // with member initializers is not allowed inside its class.)
  explicit LinkProxy(int serverPort);
  LinkProxy(int serverPort, Options options);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  int port() const { return port_; }
  // Swallows bytes both ways while on; the connections stay open.
  void SetBlackHole(bool on) { blackHole_ = on; }
  // New connections go to `port`; those carried already stay where they are.
  void SetServerPort(int port) { serverPort_ = port; }
  // Resets every carried connection (both sides see an RST) now.
  void CutAll();
  std::uint64_t BytesUp() const { return bytesUp_; }      // client -> server, delivered
  std::uint64_t BytesDown() const { return bytesDown_; }  // server -> client, delivered
  // Accepted so far; a connection is counted once CutAll can reach it.
  std::uint64_t Connections() const { return connections_; }

 private:
  struct Carried;

  void serve();
  void carry(Carried& c);

  const Options options_;
  int listener_ = -1;
  int port_ = 0;
  int wake_ = -1;  // eventfd: wakes the acceptor at stop
  std::atomic<int> serverPort_;
  std::atomic<bool> blackHole_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytesUp_{0};
  std::atomic<std::uint64_t> bytesDown_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::mutex mutex_;                           // guards carried_
  std::list<std::unique_ptr<Carried>> carried_;  // finished ones are reaped at the next accept
  std::thread acceptor_;
};

}  // namespace testsupport
