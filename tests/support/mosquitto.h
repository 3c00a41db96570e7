#pragma once
// A real mosquitto broker on a free loopback port, for tests:
//
//   testsupport::Mosquitto broker;                       // anonymous
//   testsupport::Mosquitto secured({"user", "secret"});  // password file, anonymous refused
//   NewMqtt(broker.host(), broker.port(), "", "");
//
// The constructor returns once the broker accepts connections (or fails the test). The broker is
// stopped by PID in the destructor; stop() and start() restart it on the same port.

#include "support/process.h"

#include <string>

namespace testsupport {

class Mosquitto {
 public:
  struct Credentials {
    std::string user;      // empty: anonymous access
    std::string password;
  };

  explicit Mosquitto(Credentials credentials = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // "tcp://127.0.0.1:PORT"
  std::string address() const;

  // Stops the broker (SIGTERM, by PID) and waits until the port refuses connections.
  void stop();
  // Starts it again on the same port and waits until it accepts; false when it does not in time.
  bool start();
  bool running() { return process_.running(); }
  // The broker's own log (connections, errors), for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  Process process_;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(int port);

}  // namespace testsupport
