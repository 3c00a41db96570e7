#pragma once
// A real mosquitto broker on a free loopback port, for tests:
//
//   testsupport::Mosquitto broker;                       // anonymous
//   testsupport::Mosquitto secured({"user", "secret"});  // password file, anonymous refused
//   testsupport::Mosquitto tls({}, {pki.server().cert, pki.server().key, pki.ca()});  // TLS only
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

  // A TLS-only listener when `cert` is set.
  struct Tls {
    std::string cert;
    std::string key;
    std::string ca{};                  // CA of client certificates
    bool requireCertificate = false;   // clients must present a certificate signed by `ca`
  };

  explicit Mosquitto(Credentials credentials = {}) : Mosquitto(std::move(credentials), Tls()) {}
  Mosquitto(Credentials credentials, Tls tls);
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
  // Sends `sig` to the broker: SIGSTOP freezes it (its kernel still takes the clients' bytes,
  // nothing answers), SIGCONT thaws it, SIGKILL ends it with whatever sat in its buffers.
  void signal(int sig) { process_.signal(sig); }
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
