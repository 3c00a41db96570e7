#pragma once
// A real rabbitmq-server (and its own epmd) on free loopback ports, for tests. Starting takes several
// seconds: share one per test program through Shared().
//
//   auto& broker = testsupport::RabbitMq::Shared();
//   ASSERT_TRUE(broker.ready()) << broker.log();
//   rabbit::NewAmqp(broker.host(), broker.port(), "guest", "guest", "/");
//
// Stopped by PID (SIGTERM to the server, then epmd) when the object goes away. A test that freezes or
// kills the broker makes one of its own; signal() and start() restart it on the same ports and data.

#include "support/process.h"

#include <string>
#include <vector>

namespace testsupport {

class RabbitMq {
 public:
  // A TLS listener on tlsPort() besides the plain one, when `cert` is set.
  struct Tls {
    std::string cert;
    std::string key;
    std::string ca;
  };

  explicit RabbitMq(Tls tls = {});
  // With `mqtt`, the broker's own MQTT listener (plugin rabbitmq_mqtt, anonymous as guest) on
  // mqttPort(): MQTT topics map to routing keys of "amq.topic" ('/' becomes '.').
  RabbitMq(Tls tls, bool mqtt);
  // A second node for a cluster with `first`: its epmd and Erlang cookie, ports and data of its own.
  // Started as a node of its own; JoinCluster makes it a member. Destroy it before `first`.
  struct Peer {
    const RabbitMq& first;
    bool mqtt = false;  // as in RabbitMq(Tls, bool)
  };
  explicit RabbitMq(Peer peer);
  // Joins the cluster of `first` (stop_app, join_cluster, start_app); true once done.
  bool JoinCluster(const RabbitMq& first);
  ~RabbitMq();
  RabbitMq(const RabbitMq&) = delete;
  RabbitMq& operator=(const RabbitMq&) = delete;

  // One server for the whole test program, started on first use and stopped at exit.
  static RabbitMq& Shared();

  bool ready() const { return ready_; }
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  int mqttPort() const { return mqttPort_; }

  // Sends `sig` to the Erlang VM itself (the server script starts it as a child, so the script's pid
  // would not do): SIGSTOP freezes the broker (its kernel still takes the clients' bytes, nothing
  // answers), SIGCONT thaws it, SIGKILL ends it with whatever sat in its buffers.
  void signal(int sig);
  // Starts the broker again on the same ports and data after it ended (or ends what is left of it
  // first); true once it is ready. Takes several seconds, like the first start.
  bool start();

  // Runs rabbitmqctl against this node; returns its exit status, `output` gets stdout and stderr.
  int ctl(const std::vector<std::string>& args, std::string* output = nullptr);
  // A user with full rights on the default virtual host.
  bool add_user(const std::string& user, const std::string& password);
  std::string log() const;

 private:
  Process::Options options() const;
  void writeCookie(const std::string& cookie);
  // Launches the server and waits until the node has started; sets ready_ and vmPid_.
  void launch();

  TempDir dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  int mqttPort_ = 0;
  std::string node_;
  std::string epmdPort_;
  std::string distPort_;
  Process epmd_;
  Process server_;
  bool ready_ = false;
  int vmPid_ = -1;  // the Erlang VM's, from the pid file it writes once started; -1 while not running
};

}  // namespace testsupport
