// platform-stub: runs a local stand-in for the platform gateway so the driver can run without a
// platform. Control requests are read from standard input, one per line, or posted to
// http://ADDRESS:PORT/control; every message the driver sends is printed.
//
//   platform-stub [--port N] [--listen ADDRESS] [--config FILE] [--token TEXT]
//                 [--cert FILE --key FILE [--client-ca FILE]]
//
// With --cert and --key it serves https and wss only; with --client-ca it also asks every client for
// a certificate signed by that CA.
//
// Prints "platform-stub listening on ADDRESS:PORT" once it accepts connections.

#include "gateway.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

int usage() {
  std::cerr << "usage: platform-stub [--port N] [--listen ADDRESS] [--config FILE] [--token TEXT]\n"
               "                     [--cert FILE --key FILE [--client-ca FILE]]\n"
               "control lines: start | reload | schema | debug TEXT | run DEVICE COMMAND-JSON | {raw JSON}\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  stub::Gateway::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--port" && (v = value())) {
      try {
        int port = std::stoi(v);
        if (port < 0 || port > 65535) return usage();
        options.port = static_cast<unsigned short>(port);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (arg == "--listen" && (v = value())) {
      options.address = v;
    } else if (arg == "--config" && (v = value())) {
      options.configFile = v;
    } else if (arg == "--token" && (v = value())) {
      options.token = v;
    } else if (arg == "--cert" && (v = value())) {
      options.certFile = v;
    } else if (arg == "--key" && (v = value())) {
      options.keyFile = v;
    } else if (arg == "--client-ca" && (v = value())) {
      options.clientCaFile = v;
    } else {
      return usage();
    }
  }

  // Termination signals are taken by sigwait below, in every thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (options.certFile.empty() != options.keyFile.empty()) return usage();
  stub::Gateway gateway(options);
  gateway.SetOnSession([](const std::string& connInfo) { say("driver connected: connInfo=" + connInfo); });
  gateway.SetOnMessage([](const std::string& text) { say("reply: " + text); });
  if (auto s = gateway.Start(); !s) {
    std::cerr << "platform-stub: " << s.error() << "\n";
    return 1;
  }
  say("platform-stub listening on " + options.address + ":" + std::to_string(gateway.Port()) +
      (options.certFile.empty() ? "" : " (tls)"));

  // Replies are printed by the message callback; here only failures to send.
  std::thread([&gateway] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto sent = gateway.SendControl(line);
      say(sent ? "request: " + *sent : "error: " + sent.error());
    }
  }).detach();

  int sig = 0;
  sigwait(&signals, &sig);
  gateway.Stop();
  return 0;
}
