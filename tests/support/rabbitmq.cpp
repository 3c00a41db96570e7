#include "support/rabbitmq.h"

#include "support/mosquitto.h"  // port_open

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

constexpr const char* kBin = "/usr/lib/rabbitmq/bin/";

}  // namespace

Process::Options RabbitMq::options() const {
  Process::Options o;
  o.env = {
      {"HOME", dir_.path()},  // the Erlang cookie lives here, shared by server and rabbitmqctl
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", distPort_},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", epmdPort_},  // an epmd of our own: programs running side by side do not meet
      {"RABBITMQ_MNESIA_BASE", dir_.file("mnesia")},
      {"RABBITMQ_LOG_BASE", dir_.file("log")},
      {"RABBITMQ_PID_FILE", dir_.file("pid")},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_.file("enabled_plugins")},
  };
  if (tlsPort_ != 0 || mqttPort_ != 0) o.env["RABBITMQ_CONFIG_FILE"] = dir_.file("rabbitmq.conf");
  return o;
}

RabbitMq::RabbitMq(Tls tls) : RabbitMq(std::move(tls), false) {}

RabbitMq::RabbitMq(Tls tls, bool mqtt)
    : port_(free_port()), epmdPort_(std::to_string(free_port())), distPort_(std::to_string(free_port())) {
  node_ = "mrd" + std::to_string(port_) + "@localhost";
  std::ofstream(dir_.file("enabled_plugins")) << (mqtt ? "[rabbitmq_mqtt].\n" : "[].\n");
  std::ofstream conf(dir_.file("rabbitmq.conf"));
  if (!tls.cert.empty()) {
    tlsPort_ = free_port();
    conf << "listeners.ssl.1 = 127.0.0.1:" << tlsPort_ << "\n"
         << "ssl_options.certfile = " << tls.cert << "\n"
         << "ssl_options.keyfile = " << tls.key << "\n"
         << "ssl_options.cacertfile = " << tls.ca << "\n"
         << "ssl_options.verify = verify_none\n"
         << "ssl_options.fail_if_no_peer_cert = false\n";
  }
  if (mqtt) {
    mqttPort_ = free_port();
    conf << "mqtt.listeners.tcp.default = 127.0.0.1:" << mqttPort_ << "\n"
         << "mqtt.allow_anonymous = true\n";
  }
  conf.close();
  // The Erlang cookie written before anything starts: server and rabbitmqctl, starting together on
  // an empty HOME, would otherwise both create it.
  {
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 20; ++i) cookie += static_cast<char>('A' + random() % 26);
    writeCookie(cookie);
  }
  Process::Options o = options();
  o.output_file = dir_.file("epmd.log");
  epmd_ = Process({"epmd", "-address", "127.0.0.1", "-port", epmdPort_}, o);
  launch();
}

RabbitMq::RabbitMq(Peer peer)
    : port_(free_port()), epmdPort_(peer.first.epmdPort_), distPort_(std::to_string(free_port())) {
  node_ = "mrd" + std::to_string(port_) + "@localhost";
  std::ofstream(dir_.file("enabled_plugins")) << (peer.mqtt ? "[rabbitmq_mqtt].\n" : "[].\n");
  if (peer.mqtt) {
    mqttPort_ = free_port();
    std::ofstream(dir_.file("rabbitmq.conf")) << "mqtt.listeners.tcp.default = 127.0.0.1:" << mqttPort_ << "\n"
                                               << "mqtt.allow_anonymous = true\n";
  }
  writeCookie(read_file(peer.first.dir_.file(".erlang.cookie")));
  launch();
}

void RabbitMq::writeCookie(const std::string& cookie) {
  std::ofstream(dir_.file(".erlang.cookie")) << cookie;
  ::chmod(dir_.file(".erlang.cookie").c_str(), 0400);
}

bool RabbitMq::JoinCluster(const RabbitMq& first) {
  return ctl({"stop_app"}) == 0 && ctl({"join_cluster", first.node_}) == 0 && ctl({"start_app"}) == 0;
}

void RabbitMq::launch() {
  vmPid_ = -1;
  std::remove(dir_.file("pid").c_str());  // a dead VM's pid would end rabbitmqctl's wait at once
  Process::Options o = options();
  o.output_file = dir_.file("server.log");
  server_ = Process({std::string(kBin) + "rabbitmq-server"}, o);
  // About 6 s on an idle machine; much longer while others compile. The listeners open last, once
  // the node has booted: watching the ports costs nothing, where rabbitmqctl's wait starts a VM of
  // its own (seconds of CPU on a loaded machine).
  const auto listening = [this] {
    return port_open(port_) && (tlsPort_ == 0 || port_open(tlsPort_)) && (mqttPort_ == 0 || port_open(mqttPort_)) &&
           !read_file(dir_.file("pid")).empty();
  };
  ready_ = wait_until([&] { return listening() || !server_.running(); }, std::chrono::seconds(180)) && listening();
  if (!ready_) return;
  try {
    vmPid_ = std::stoi(read_file(dir_.file("pid")));
  } catch (const std::exception&) {
    ready_ = false;
  }
}

void RabbitMq::signal(int sig) {
  if (vmPid_ <= 0) return;
  ::kill(vmPid_, sig);
  if (sig == SIGKILL) vmPid_ = -1;  // once its script has reaped it, the number may be another's
}

bool RabbitMq::start() {
  // The script ends once its VM has; a VM still running (frozen, say) ends first.
  signal(SIGKILL);
  server_.stop(std::chrono::seconds(5));
  launch();
  return ready_;
}

RabbitMq::~RabbitMq() {
  signal(SIGCONT);  // a VM left frozen would hold its script's orderly stop up to the grace period
  server_.stop(std::chrono::seconds(15));
  epmd_.stop();
}

RabbitMq& RabbitMq::Shared() {
  static const std::unique_ptr<RabbitMq> shared = std::make_unique<RabbitMq>();
  return *shared;
}

int RabbitMq::ctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv = {std::string(kBin) + "rabbitmqctl", "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options o = options();
  o.output_file = dir_.file("ctl.out");
  std::remove(o.output_file.c_str());
  Process p(argv, o);
  const int status = p.wait(std::chrono::seconds(200));
  if (output) *output = read_file(o.output_file);
  return status;
}

bool RabbitMq::add_user(const std::string& user, const std::string& password) {
  return ctl({"add_user", user, password}) == 0 && ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}) == 0;
}

std::string RabbitMq::log() const {
  return read_file(dir_.file("server.log"));
}

}  // namespace testsupport
