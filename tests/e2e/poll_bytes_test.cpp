// What one poll publishes, byte for byte: the device's data point and its platform debug records
// (one per read request, one for the whole read result), on a fixed device served by rtu-sim. Any
// change to shaping, JSON writing, plain forms or log records that alters a single byte fails here.
// Times are the only parts that vary; they are replaced by T.

#include "e2e/platform.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"
#include "support/rtu_sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::MqttSubscriber;

// Holding registers of several types, and coils: six read requests per poll (by area and type).
const char* kLine = R"({"slaves":[
  {"id":7,"holding":[{"offset":0,"values":[500,65535,3]},{"offset":4,"type":"float32","value":-12.375},
                     {"offset":6,"type":"int32","value":-70000},{"offset":8,"type":"float64","value":0.1}],
          "coils":[{"offset":0,"values":[true,false,true]}]}]})";

// Tag names and ids carry texts the JSON writer escapes (quotes, <, &, a tab, non-ASCII).
std::string DriverConfig(const std::string& line) {
  return R"([
  {"id":"m","device":{"settings":{"devPath":")" + line + R"(","interval":1}},
   "devices":[
     {"id":"dev<1>","device":{"settings":{"address":7},
        "tags":[{"id":"level","name":"液位 \"L\" <&>","offset":0,"area":3,"dataType":"UInt16BE",
                 "tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}},
                {"id":"raw","name":"Raw\tword","offset":1,"area":3,"dataType":"Int16BE"},
                {"id":"small","name":"Small","offset":2,"area":3,"dataType":"UInt16BE","mod":0.5},
                {"id":"temp","name":"Temp","offset":4,"area":3,"dataType":"FloatBE","fixed":2},
                {"id":"neg","name":"Neg","offset":6,"area":3,"dataType":"Int32BE"},
                {"id":"d","name":"D","offset":8,"area":3,"dataType":"DoubleBE"},
                {"id":"c0","name":"C0","offset":0,"area":1,"dataType":"Boolean"},
                {"id":"c1","name":"C1","offset":1,"area":1,"dataType":"Boolean"},
                {"id":"c2","name":"C2","offset":2,"area":1,"dataType":"Boolean"}]}}]}])";
}

std::string WithoutTimes(const std::string& payload) {
  static const std::regex point_time(R"("time":\d{13},)");
  static const std::regex record_time(R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")");
  return std::regex_replace(std::regex_replace(payload, point_time, R"("time":T,)"), record_time, R"("time":"T")");
}

TEST(PollBytes, PointAndDebugRecordsStayByteForByte) {
  testsupport::Mosquitto broker;
  MqttSubscriber sub(broker, "#");
  ASSERT_TRUE(sub.ready());
  testsupport::RtuSim line(kLine);
  ASSERT_TRUE(line.ok());

  testsupport::TempDir work;
  int stubPort = 0;
  testsupport::Process stub = e2e::StartPlatform(work, DriverConfig(line.path()), stubPort);
  ASSERT_TRUE(stub.running());
  e2e::WriteDriverSettings(work, stubPort, broker.port(), "info");
  // POLL_BYTES_DRIVER runs another build of the driver against the same expectations.
  const char* other = std::getenv("POLL_BYTES_DRIVER");
  testsupport::Process driver({other != nullptr ? other : MRD_DRIVER, "--project", "p"},
                              {.working_dir = work.path(), .output_file = work.file("driver.log")});

  // The second data point: every message of the first poll has arrived by then (in publish order).
  auto points = [&] {
    std::vector<MqttSubscriber::Message> out;
    for (auto& m : sub.messages())
      if (m.topic.rfind("data/", 0) == 0) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(testsupport::wait_until([&] { return points().size() >= 2; }, 40s))
      << testsupport::read_file(work.file("driver.log"));

  std::vector<std::string> poll;  // topic and bytes of the first poll's messages
  for (const auto& m : sub.messages()) {
    if (m.topic.rfind("data/", 0) != 0 && m.topic.rfind("logs/debug/", 0) != 0) continue;
    poll.push_back(m.topic + " " + WithoutTimes(m.payload));
    if (m.topic.rfind("data/", 0) == 0) break;
  }
  const std::vector<std::string> expected = {
      R"x(logs/debug/dev<1> {"message":"读取资产返回值: area=1,offset=0,quantity=3: [5]","time":"T","uid":"dev\u003c1\u003e"})x",
      R"x(logs/debug/dev<1> {"message":"读取资产返回值: area=3,offset=8,quantity=4: [63 185 153 153 153 153 153 154]","time":"T","uid":"dev\u003c1\u003e"})x",
      R"x(logs/debug/dev<1> {"message":"读取资产返回值: area=3,offset=4,quantity=2: [193 70 0 0]","time":"T","uid":"dev\u003c1\u003e"})x",
      R"x(logs/debug/dev<1> {"message":"读取资产返回值: area=3,offset=1,quantity=1: [255 255]","time":"T","uid":"dev\u003c1\u003e"})x",
      R"x(logs/debug/dev<1> {"message":"读取资产返回值: area=3,offset=6,quantity=2: [255 254 238 144]","time":"T","uid":"dev\u003c1\u003e"})x",
      R"x(logs/debug/dev<1> {"message":"读取资产返回值: area=3,offset=0,quantity=3: [1 244 255 255 0 3]","time":"T","uid":"dev\u003c1\u003e"})x",
      R"x(logs/debug/dev<1> {"message":"读取数据,返回值: {Id:dev\u003c1\u003e DeviceConfig:{Tags:[{ID:c0 Name:C0 Value:1 Offset:0 Area:1 DataType:Boolean Length:1 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:\u003cnil\u003e Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:c1 Name:C1 Value:0 Offset:1 Area:1 DataType:Boolean Length:1 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:\u003cnil\u003e Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:c2 Name:C2 Value:1 Offset:2 Area:1 DataType:Boolean Length:1 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:\u003cnil\u003e Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:d Name:D Value:0.1 Offset:8 Area:3 DataType:DoubleBE Length:4 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:\u003cnil\u003e Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:temp Name:Temp Value:-12.375 Offset:4 Area:3 DataType:FloatBE Length:2 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:2 Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:raw Name:Raw\tword Value:-1 Offset:1 Area:3 DataType:Int16BE Length:1 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:\u003cnil\u003e Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:neg Name:Neg Value:-70000 Offset:6 Area:3 DataType:Int32BE Length:2 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:\u003cnil\u003e Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:level Name:液位 \"L\" \u003c\u0026\u003e Value:500 Offset:0 Area:3 DataType:UInt16BE Length:1 Index:\u003cnil\u003e TagValue:map[maxRaw:1000 maxValue:100 minRaw:0 minValue:0] Fixed:\u003cnil\u003e Mod:\u003cnil\u003e Range:\u003cnil\u003e} {ID:small Name:Small Value:3 Offset:2 Area:3 DataType:UInt16BE Length:1 Index:\u003cnil\u003e TagValue:\u003cnil\u003e Fixed:\u003cnil\u003e Mod:0.5 Range:\u003cnil\u003e}] Commands:[] Settings:{Model:m}}}","time":"T","uid":"dev\u003c1\u003e"})x",
      R"x(data/p/dev<1> {"id":"dev\u003c1\u003e","fields":{"c0":1,"c1":0,"c2":1,"d":0.1,"level":50,"neg":-70000,"raw":-1,"small":1.5,"temp":-12.38},"time":T,"fieldTypes":null})x",
  };
  EXPECT_EQ(poll, expected);

  driver.signal(SIGTERM);
  EXPECT_EQ(driver.wait(10s), 0);
}

}  // namespace
