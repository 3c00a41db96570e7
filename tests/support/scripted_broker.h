#pragma once
// An MQTT broker played by the test, for what a real broker never does (a malformed or oversized
// packet, a bad topic, a refused subscription) or does only by accident:
//
//   testsupport::ScriptedBroker broker([](testsupport::ScriptedPeer& peer) {
//     peer.Send(testsupport::kConnackAccepted);
//     peer.Send("\x30\xFF\xFF\xFF\x7F");  // a PUBLISH announcing 268 MB
//   });
//   NewMqtt("127.0.0.1", broker.port(), "", "");
//
// It listens on a free loopback port; its thread accepts each connection, reads the CONNECT and
// runs the script with the connection, one connection at a time. A connection stays open after its
// script returns until the peer closes it, Close is called, or the broker ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// CONNACK: session not present, connection accepted.
inline constexpr std::string_view kConnackAccepted{"\x20\x02\x00\x00", 4};

// One client connection, seen from the broker's side.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd) {}
  // Writes all of `bytes`; false when the client has gone.
  bool Send(std::string_view bytes);
  // The next whole packet the client sends (fixed header included), or empty when none comes
  // within `timeout` or the client has gone.
  std::string ReadPacket(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the connection (a FIN, as a broker that closes it).
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffer_;  // read, not yet cut into packets
};

class ScriptedBroker {
 public:
  using Script = std::function<void(ScriptedPeer& peer)>;

  explicit ScriptedBroker(Script script);
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // The CONNECT packets received, in order.
  std::vector<std::string> connects() const;

 private:
  void serve();

  const Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;       // guards peers_ and connects_
  std::vector<ScriptedPeer> peers_;  // closed by the destructor
  std::vector<std::string> connects_;
  std::thread thread_;
};

}  // namespace testsupport
