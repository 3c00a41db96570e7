// The whole driver process with every platform link encrypted: platform-stub serving https/wss
// only, mosquitto with a TLS-only listener and a password, rtu-sim on a pty. The TLS settings come
// from the environment under their dotted names.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "conn/mqtt/mqtt.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/rtu_sim.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;

// A distinctive value, so that a search of the joined logs at the end can tell whether the
// platform secret leaked.
constexpr const char* kSk = "Platform-Sk-9f3e";
constexpr const char* kMqttPassword = "Broker-Pw-77a1";

// POSTs one control line to the stub over https, trusting `ca`; the reply body (empty on failure).
std::string Control(int port, const std::string& ca, const std::string& line) {
  std::string reply;
  CURL* curl = curl_easy_init();
  // With no curl handle the reply stays empty, as it does for a request that fails before any body
  // arrives.
  if (curl == nullptr) return reply;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/control";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The stub's certificate is checked against the test PKI's CA alone.
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, line.c_str());
  // Bounds the whole request at 20 s, so a stub that never answers cannot hang the test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // The result is not checked: the caller judges the call only by what the body holds.
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return reply;
}

TEST(SecureE2E, PollsPublishesAndAnswersOverTlsWithNoSecretInItsOutput) {
  testsupport::TestPki pki;
  // The broker takes only the user "driver" with this password, on a listener that serves the test
  // PKI's server certificate.
  testsupport::Mosquitto broker({"driver", kMqttPassword}, {pki.server().cert, pki.server().key});
  testsupport::RtuSim line(R"({"slaves":[{"id":1,"holding":[{"offset":0,"values":[321]}]}]})");
  ASSERT_TRUE(line.ok());

  // The test's own subscriber, over TLS too.
  std::mutex mu;
  std::vector<std::string> points;
  auto sub =
      mqtt::NewMqtt("127.0.0.1", broker.port(), "driver", kMqttPassword, {}, testsupport::TestPki::Trusting(pki.ca()));
  ASSERT_TRUE(sub.ok()) << sub.error();
  ASSERT_TRUE((*sub)
                  ->Message("data/#",
                            [&](mqtt::Mqtt&, const mqtt::Message& m) {
                              // The callback runs on the client's thread while the wait loop below
                              // reads the same vector, so both take the mutex.
                              std::lock_guard lock(mu);
                              points.push_back(m.payload);
                            })
                  .ok());

  testsupport::TempDir work;
  std::ofstream(work.file("driver-config.json"))
      << R"([{"id":"meter","device":{"settings":{"devPath":")" << line.path() << R"(","interval":1},
             "tags":[{"id":"level","name":"Level","offset":0,"area":3,"dataType":"UInt16BE"}]},
             "devices":[{"id":"dev1","device":{"settings":{"address":1}}}]}])";
  const int stubPort = testsupport::free_port();
  testsupport::Process::Options stubOptions;
  stubOptions.output_file = work.file("stub.log");
  testsupport::Process stub({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config",
                             work.file("driver-config.json"), "--cert", pki.server().cert, "--key", pki.server().key},
                            stubOptions);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; }, 10s));

  std::filesystem::create_directories(work.file("etc"));
  // The file holds the platform secret but neither the MQTT password nor any TLS setting; those
  // reach the driver only through the environment below.
  std::ofstream(work.file("etc/config.yaml"))
      << "host: localhost\nport: " << stubPort << "\ncredentials:\n  ak: ak1\n  sk: " << kSk
      << "\ndriver:\n  id: drv1\n  name: modbus\nlog:\n  level: debug\n"
      << "mqtt:\n  host: 127.0.0.1\n  port: " << broker.port() << "\n  username: driver\n";
  testsupport::Process::Options driverOptions;
  driverOptions.working_dir = work.path();
  driverOptions.output_file = work.file("driver.log");
  // Each setting is given under its dotted name: TLS for the stub's https/wss and MQTT.TLS for the
  // broker.
  driverOptions.env = {{"TLS.ENABLED", "true"},
                       {"TLS.CA", pki.ca()},
                       {"MQTT.TLS.ENABLED", "true"},
                       {"MQTT.TLS.CA", pki.ca()},
                       {"MQTT.PASSWORD", kMqttPassword}};
  testsupport::Process driver({MRD_DRIVER, "--project", "plant7"}, driverOptions);
  auto driverLog = [&] { return testsupport::read_file(work.file("driver.log")); };

  // Configuration over https, control channel over wss, points over MQTT/TLS.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::lock_guard lock(mu);
        for (const auto& p : points) {
          // The fragment matches a point from dev1 carrying 321, the value the simulator serves in
          // holding register 0.
          if (p.find(R"("id":"dev1","fields":{"level":321})") != std::string::npos) return true;
        }
        return false;
      },
      40s))
      << driverLog() << testsupport::read_file(work.file("stub.log"));
  // The stub logs this once the driver's control channel over wss is up.
  EXPECT_NE(testsupport::read_file(work.file("stub.log")).find("driver connected"), std::string::npos);
  // An answer with a requestId shows a control request went round the wss link to the driver and
  // back.
  EXPECT_NE(Control(stubPort, pki.ca(), "schema").find("requestId"), std::string::npos);

  driver.signal(SIGTERM);
  EXPECT_EQ(driver.wait(10s), 0);
  // The logs of the driver, the stub and the broker are joined, so a secret printed by any of them
  // is found.
  const std::string output = driverLog() + testsupport::read_file(work.file("stub.log")) + broker.log();
  EXPECT_EQ(output.find(kSk), std::string::npos);
  EXPECT_EQ(output.find(kMqttPassword), std::string::npos);
  EXPECT_EQ(output.find("TLS证书校验已关闭"), std::string::npos);  // verification stayed on
}

}  // namespace
