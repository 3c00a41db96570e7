#include "support/mosquitto.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace testsupport {

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

Mosquitto::Mosquitto(Credentials credentials, Tls tls) : port_(free_port()) {
  std::ofstream conf(dir_.file("mosquitto.conf"));
  conf << "listener " << port_ << " 127.0.0.1\n";
  if (!tls.cert.empty()) {
    conf << "certfile " << tls.cert << "\nkeyfile " << tls.key << "\n";
    if (!tls.ca.empty()) conf << "cafile " << tls.ca << "\n";
    if (tls.requireCertificate) conf << "require_certificate true\n";
    // Started as root it would drop to its own user, which cannot read files in a 0700 folder.
    if (::geteuid() == 0) conf << "user root\n";
  }
  conf << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  if (credentials.user.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    Process passwd({"mosquitto_passwd", "-c", "-b", dir_.file("passwd"), credentials.user, credentials.password});
    EXPECT_EQ(passwd.wait(std::chrono::seconds(10)), 0) << "mosquitto_passwd failed";
    // mosquitto started as root drops to its own user, which must still reach the password file.
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_.file("passwd"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
    conf << "allow_anonymous false\n"
         << "password_file " << dir_.file("passwd") << "\n";
  }
  conf.close();
  EXPECT_TRUE(start()) << "mosquitto did not start on port " << port_ << ":\n" << log();
}

Mosquitto::~Mosquitto() { stop(); }

std::string Mosquitto::address() const { return "tcp://" + host() + ":" + std::to_string(port_); }

bool Mosquitto::start() {
  Process::Options options;
  options.output_file = dir_.file("mosquitto.log");
  // Up once it says so: the port alone may be another program's that took it meanwhile (this one
  // then fails with "Address already in use" and ends).
  const auto runs = [this] {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(" running"); at != std::string::npos; at = text.find(" running", at + 1)) ++n;
    return n;
  };
  const std::size_t before = runs();
  process_ = Process({"mosquitto", "-c", dir_.file("mosquitto.conf")}, options);
  return wait_until([&] { return runs() > before || !process_.running(); }, std::chrono::seconds(10)) &&
         process_.running() && wait_until([this] { return port_open(port_); }, std::chrono::seconds(5));
}

void Mosquitto::stop() {
  process_.stop();
  wait_until([this] { return !port_open(port_); }, std::chrono::seconds(5));
}

std::string Mosquitto::log() const { return read_file(dir_.file("mosquitto.log")); }

}  // namespace testsupport
