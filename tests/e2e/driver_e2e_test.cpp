// The whole driver process against real peers: platform-stub (REST and control channel), a real
// mosquitto, and rtu-sim serving three devices on two lines: a serial line and a Modbus TCP line.

#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <boost/json.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::MqttSubscriber;

// Options of a child process: working directory (empty: ours) and the file taking its output.
testsupport::Process::Options Child(const std::string& dir, const std::string& output) {
  testsupport::Process::Options o;
  o.working_dir = dir;
  o.output_file = output;
  return o;
}

// The temporary stream is destroyed at the end of this statement, which closes the file, so the
// whole text is on disk before the next step reads it. This matters for the stub start and for the
// later reload.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// POSTs one control line to platform-stub and returns the driver's reply (empty on failure).
std::string Control(int port, const std::string& line) {
  // Stays empty when curl cannot be set up or the stub sends nothing. The comparisons in the test
  // then fail and print it.
  std::string reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/control";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, line.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning s * n tells curl every byte was taken, so the transfer goes
  // on.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  // The result code is ignored. A timeout or refused connection shows up only as an empty or
  // partial reply.
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return reply;
}

// The data of a reply: {"code":..,"result":{...}} as compact JSON.
std::string ReplyData(const std::string& reply) {
  // Parsing with an error_code does not throw. A bad reply instead comes back as a message holding
  // the raw text, which the EXPECT_EQ output then shows.
  boost::system::error_code ec;
  auto v = boost::json::parse(reply, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data")) return "unparsable reply: " + reply;
  return boost::json::serialize(v.as_object().at("data"));
}

// The latest point published for `device`, with its time replaced by T.
std::string LatestPoint(MqttSubscriber& sub, const std::string& device) {
  // Built once for every call. It replaces any 13-digit numeric time so that points from different
  // polls compare equal.
  static const std::regex time(R"("time":\d{13},)");
  std::string latest;
  // Later messages overwrite earlier ones, so the last one received for the device wins. The
  // result is empty until the device has published at all.
  for (const auto& m : sub.messages()) {
    if (m.topic == "data/plant7/" + device) latest = std::regex_replace(m.payload, time, R"("time":T,)");
  }
  return latest;
}

// The simulator data: line A (serial) has slaves 1 and 2, line B (Modbus TCP) slave 3.
const char* kLineA = R"({"slaves":[
  {"id":1,"holding":[{"offset":0,"values":[500]},{"offset":10,"type":"float32","value":12.34}]},
  {"id":2,"input":[{"offset":0,"type":"int16","values":[-5]}]}]})";
// Slave 3 holds 240 in register 0 (binary 11110000) and coils on, off, on. The command test below
// builds on these values.
const char* kLineB = R"({"slaves":[
  {"id":3,"holding":[{"offset":0,"values":[240]}],"coils":[{"offset":0,"values":[true,false,true]}]}]})";

std::string DriverConfig(const std::string& lineA, const std::string& lineB, const std::string& dev1Tags) {
  return R"([
  {"id":"meter","device":{"settings":{"devPath":")" + lineA + R"(","interval":1},
     "tags":[{"id":"level","name":"Level","offset":0,"area":3,"dataType":"UInt16BE",
              "tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}},
             {"id":"temp","name":"Temp","offset":10,"area":3,"dataType":"FloatBE","fixed":1}]},
   "devices":[
     {"id":"dev1","device":{"settings":{"address":1,"overWrite":true},"tags":)" + dev1Tags + R"(}},
     {"id":"dev2","device":{"settings":{"address":2,"overWrite":true},
        "tags":[{"id":"flow","name":"Flow","offset":0,"area":4,"dataType":"Int16BE","mod":2}]}}]},
  {"id":"plc","device":{"settings":{"devPath":")" + lineB + R"(","interval":1}},
   "devices":[
     {"id":"dev3","device":{"settings":{"address":3},
        "tags":[{"id":"word","name":"Word","offset":0,"area":3,"dataType":"UInt16BE"},
                {"id":"c0","name":"C0","offset":0,"area":1,"dataType":"Boolean"},
                {"id":"c1","name":"C1","offset":1,"area":1,"dataType":"Boolean"}]}}]}])";
}

TEST(DriverE2E, PollsPublishesExecutesCommandsReloadsAndStops) {
  testsupport::Mosquitto broker;
  MqttSubscriber data(broker, "data/#");
  MqttSubscriber logs(broker, "logs/#");
  // Both subscriptions must be live before the driver starts, or the first points and records
  // could be missed.
  ASSERT_TRUE(data.ready() && logs.ready());
  testsupport::RtuSim lineA(kLineA);
  testsupport::RtuSim lineB(testsupport::RtuSim::Tcp{"mbap"}, kLineB);
  ASSERT_TRUE(lineA.ok() && lineB.ok());

  testsupport::TempDir work;
  const std::string configFile = work.file("driver-config.json");
  WriteFile(configFile, DriverConfig(lineA.path(), lineB.path(), "null"));
  const int stubPort = testsupport::free_port();
  // The stub reads the configuration from configFile. Rewriting that file later changes what a
  // reload delivers.
  testsupport::Process stub({MRD_PLATFORM_STUB, "--port", std::to_string(stubPort), "--config", configFile},
                            Child("", work.file("stub.log")));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(work.file("stub.log")).find("listening") != std::string::npos; }, 10s));

  std::filesystem::create_directories(work.file("etc"));
  WriteFile(work.file("etc/config.yaml"), "host: 127.0.0.1\nport: " + std::to_string(stubPort) +
                                              "\ncredentials:\n  ak: ak1\n  sk: sk1\n"
                                              "driver:\n  id: drv1\n  name: modbus\n"
                                              "log:\n  level: debug\n"
                                              "mqtt:\n  host: 127.0.0.1\n  port: " +
                                              std::to_string(broker.port()) + "\n  username: \"\"\n");
  // The project name becomes the middle of the data topics, which is why LatestPoint looks for
  // data/plant7/.
  testsupport::Process driver({MRD_DRIVER, "--project", "plant7"},
                              Child(work.path(), work.file("driver.log")));
  auto driverLog = [&] { return testsupport::read_file(work.file("driver.log")); };

  // Polls of all three devices, shaped: 500 of 0..1000 is 50 of 0..100; 12.34 to one decimal;
  // -5 times 2.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return !LatestPoint(data, "dev1").empty() && !LatestPoint(data, "dev2").empty() &&
                   !LatestPoint(data, "dev3").empty(); }, 40s))
      << driverLog();
  EXPECT_EQ(LatestPoint(data, "dev1"), R"({"id":"dev1","fields":{"level":50,"temp":12.3},"time":T,"fieldTypes":null})");
  EXPECT_EQ(LatestPoint(data, "dev2"), R"({"id":"dev2","fields":{"flow":-10},"time":T,"fieldTypes":null})");
  // Coils true and false arrive as 1 and 0. In each point the fields appear in sorted key order.
  EXPECT_EQ(LatestPoint(data, "dev3"), R"({"id":"dev3","fields":{"c0":1,"c1":0,"word":240},"time":T,"fieldTypes":null})");

  // Platform log records of a poll.
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& m : logs.messages()) {
      if (m.topic == "logs/debug/dev1" && m.payload.find("读取数据,返回值: {Id:dev1") != std::string::npos) return true;
    }
    return false;
  }, 10s));
  // Only the first dev1 debug record is checked for shape: message text, a time to the second, and
  // the device id as uid.
  for (const auto& m : logs.messages()) {
    if (m.topic != "logs/debug/dev1") continue;
    EXPECT_TRUE(std::regex_match(m.payload, std::regex(R"(\{"message":".*","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","uid":"dev1"\})")))
        << m.payload;
    break;
  }

  // A command: a coil on, a register word, and bit 1 of the holding register.
  const std::string reply = Control(stubPort, std::string("run dev3 ") +
      R"({"id":"c1","name":"set","params":{"w":7},"ops":[)"
      R"({"offset":1,"area":"coil","dataType":"Boolean","Value":1},)"
      R"({"offset":0,"area":"register","dataType":"Boolean","index":1,"Value":1},)"
      R"({"offset":5,"area":"register","dataType":"UInt16BE","param":"w","Value":0}]})");
  // Ops run against slave 3. The third op writes register 5 with the value of param w (7), which
  // no tag reads, so it has no visible effect below.
  EXPECT_EQ(ReplyData(reply), R"({"code":200,"result":{"message":"指令写入成功"}})") << reply << driverLog();
  // Coil 1 goes on, so c1 becomes 1. Setting bit 1 of register 0 turns 240 (11110000) into 242
  // (11110010).
  ASSERT_TRUE(testsupport::wait_until([&] {
    return LatestPoint(data, "dev3") == R"({"id":"dev3","fields":{"c0":1,"c1":1,"word":242},"time":T,"fieldTypes":null})";
  }, 10s)) << LatestPoint(data, "dev3");

  // Reload to a new configuration: dev1 now reads its raw word only.
  WriteFile(configFile, DriverConfig(lineA.path(), lineB.path(),
                                     R"([{"id":"raw","name":"Raw","offset":0,"area":3,"dataType":"UInt16BE"}])"));
  EXPECT_EQ(ReplyData(Control(stubPort, "reload")), R"({"code":200,"result":{"message":"驱动重启成功"}})");
  // After the reload, dev1 has its own single tag with no shaping, so the raw 500 appears
  // unscaled.
  ASSERT_TRUE(testsupport::wait_until([&] {
    return LatestPoint(data, "dev1") == R"({"id":"dev1","fields":{"raw":500},"time":T,"fieldTypes":null})";
  }, 10s)) << LatestPoint(data, "dev1");

  // A clean stop must end the process with exit code 0 within 10 seconds; otherwise the driver log
  // is printed.
  driver.signal(SIGTERM);
  EXPECT_EQ(driver.wait(10s), 0) << driverLog();
}

}  // namespace
