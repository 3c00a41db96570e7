/*
 * Tests the model decoders: DecodeModels, DecodeCommand, TagReader, ToJson and Plain. Document
 * builds a list holding one model with one device, with raw JSON spliced in for the device's
 * settings, its single tag and the single op of its single command; the helper functions reach
 * into the decoded result. The cases cover key matching and null rules taken from the JSON reader,
 * errors passed through with the reader's "json: " prefix, a full document, the plain form of
 * serial options, and a tag's written key order and read-back.
 */
#include "models/decode.h"
#include "models/encode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// One model with one device, the fields under test set through `settings`, `tag` and `op`.
std::string Document(const std::string& settings, const std::string& tag = "{}", const std::string& op = "{}") {
  // The model-level settings set interval 9, so a case can tell model settings from device
  // settings. Passing "{}" for tag or op still creates one element, which the helpers below rely
  // on.
  return R"([{"id":"m1","device":{"settings":{"interval":9}},"devices":[{"id":"d1","device":{"settings":)" +
         settings + R"(,"tags":[)" + tag + R"(],"commands":[{"id":"c1","ops":[)" + op + "]}]}}]}]";
}

// at() throws std::out_of_range when an element is missing, which fails the test instead of
// reading out of bounds.
const models::Settings& DeviceSettings(const std::vector<models::Model>& m) {
  return m.at(0).Devices.at(0).DeviceConfig.Settings;
}
const models::Tag& DeviceTag(const std::vector<models::Model>& m) { return m.at(0).Devices.at(0).DeviceConfig.Tags.at(0); }
const models::Op& DeviceOp(const std::vector<models::Model>& m) {
  return m.at(0).Devices.at(0).DeviceConfig.Commands.at(0).Ops.at(0);
}

struct DocCase {
  const char* name;
  std::string document;
  std::function<bool(const std::vector<models::Model>&)> check;
};

TEST(DecodeModels, DocumentRules) {
  // A null document gives no models, not an error. A key in another case still matches. A null
  // interval leaves the device Interval at 0 while the model keeps 9. Index tells missing and null
  // apart from 0. A later duplicate wins, even when its key differs in case.
  const DocCase cases[] = {
      {"empty list", "[]", [](const auto& m) { return m.empty(); }},
      {"null document", " null ", [](const auto& m) { return m.empty(); }},
      {"key in other case", Document(R"({"Interval":7,"DEVPATH":"/dev/ttyS1"})"),
       [](const auto& m) { return DeviceSettings(m).Interval == 7 && DeviceSettings(m).DevPath == "/dev/ttyS1"; }},
      {"null interval stays absent", Document(R"({"interval":null})"),
       [](const auto& m) { return DeviceSettings(m).Interval == 0 && m[0].DeviceConfig.Settings.Interval == 9; }},
      {"tag Value is kept", Document("{}", R"({"id":"t","Value":3})"),
       [](const auto& m) { return std::get<double>(DeviceTag(m).Value) == 3.0; }},
      {"index missing", Document("{}", R"({"id":"t"})"), [](const auto& m) { return !DeviceTag(m).Index; }},
      {"index null", Document("{}", R"({"index":null})"), [](const auto& m) { return !DeviceTag(m).Index; }},
      {"index zero", Document("{}", R"({"index":0})"), [](const auto& m) { return DeviceTag(m).Index == 0; }},
      {"op value in lower case", Document("{}", "{}", R"({"value":"12.5","area":"register"})"),
       [](const auto& m) { return std::get<std::string>(DeviceOp(m).Value) == "12.5"; }},
      {"later duplicate wins", Document(R"({"autoAddr":true,"AutoAddr":false,"address":1,"address":2})"),
       [](const auto& m) { return !DeviceSettings(m).AutoAddr && DeviceSettings(m).Address == 2; }},
      {"Model and ModelValue keyed by field name", Document(R"({"model":"x","modelvalue":[1]})"),
       [](const auto& m) {
         // ModelValue is an Any holding the list as a boost value.
         return DeviceSettings(m).Model == "x" && std::get<boost::json::value>(DeviceSettings(m).ModelValue).is_array();
       }},
      {"op computed fields keyed by field name", Document("{}", "{}", R"({"length":3,"valueBytes":[1,2]})"),
       [](const auto& m) { return DeviceOp(m).Length == 3 && DeviceOp(m).ValueBytes.size() == 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result's ok() and error() report failure; dereferencing gives the model vector.
    auto m = models::DecodeModels(c.document);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(c.check(*m));
  }
}

TEST(DecodeModels, BadInputReturnsTheReadersError) {
  // Kind mismatches fail even when nested in options and rs485. Settings given as a list fail, and
  // so do text, a list or a number given for tagValue.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "[{"},
      {"object instead of list", R"({"id":"m"})"},
      {"fraction into interval", Document(R"({"interval":5.0})")},
      {"string into interval", Document(R"({"interval":"5"})")},
      {"bool into address", Document(R"({"address":true})")},
      {"string into rtscts", Document(R"({"options":{"rtscts":"true"}})")},
      {"string into rs485.enabled", Document(R"({"options":{"rs485":{"enabled":"yes"}}})")},
      {"fraction into rs485.delayAfterSend", Document(R"({"options":{"rs485":{"delayAfterSend":1.5}}})")},
      {"number into devPath", Document(R"({"devPath":1})")},
      {"object into ops", R"([{"device":{"commands":[{"ops":{}}]}}])"},
      {"fraction into offset", Document("{}", R"({"offset":1.5})")},
      {"list into settings", Document("[]")},
      {"text into tagValue", Document("{}", R"({"tagValue":"0-100"})")},
      {"list into tagValue", Document("{}", R"({"tagValue":[0,100]})")},
      {"number into tagValue", Document("{}", R"({"tagValue":100})")},
  };
  for (const auto& [name, document] : cases) {
    SCOPED_TRACE(name);
    auto m = models::DecodeModels(document);
    ASSERT_FALSE(m.ok());
    // The message keeps the reader's "json: " prefix, so the error is passed through and not
    // rewrapped.
    EXPECT_EQ(m.error().rfind("json: ", 0), 0u) << m.error();
  }
}

TEST(DecodeModels, WholeDocument) {
  // dev-2 carries an unknown member, and rxDuringTx is null.
  const char* document = R"([{
    "id": "model-1",
    "device": {
      "settings": {"devPath": "/dev/ttyUSB0", "address": 1, "interval": 10, "timeout": 3, "sleep": 20,
                   "idle": 60, "autoAddr": true,
                   "options": {"baudRate": 9600, "dataBits": 8, "stopBits": 1, "parity": "none", "rtscts": false,
                               "mode": "ascii", "rs485": {"enabled": true, "rtsOnSend": "low", "delayAfterSend": 2,
                                                          "rxDuringTx": null}}},
      "tags": [{"id": "t1", "name": "温度", "offset": 1, "area": 3, "dataType": "Float32BE", "length": 2,
                "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 4095},
                "fixed": 2, "mod": 0.1, "range": {"active": "fixed", "fixedValue": -1}}],
      "commands": [{"id": "c1", "name": "start", "ops": [{"offset": 5, "area": "coil", "single": true,
                    "dataType": "Boolean", "param": "on"}]}]
    },
    "devices": [
      {"id": "dev-1", "device": {"settings": {"address": 7, "overWrite": true}, "tags": []}},
      {"id": "dev-2", "device": {"settings": {"address": 8}}, "unknown": {"x": 1}}
    ]
  }])";
  auto decoded = models::DecodeModels(document);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 1u);
  const models::Model& m = (*decoded)[0];
  EXPECT_EQ(m.Id, "model-1");
  const models::Settings& s = m.DeviceConfig.Settings;
  EXPECT_EQ(s.DevPath, "/dev/ttyUSB0");
  EXPECT_EQ(s.Interval, 10);
  EXPECT_EQ(s.Sleep, 20);
  EXPECT_TRUE(s.AutoAddr);
  // Mode and Rs485 appear because they are set, and Rs485 shows only the members present in the
  // input.
  EXPECT_EQ(models::Plain(s.Options), "{BaudRate:9600 DataBits:8 StopBits:1 Parity:none Rtscts:false Mode:ascii "
                                      "Rs485:{Enabled:true RtsOnSend:low DelayAfterSend:2}}");
  EXPECT_EQ(s.Options.Mode, "ascii");
  EXPECT_EQ(s.Options.Rs485.Enabled, true);
  EXPECT_EQ(s.Options.Rs485.RtsOnSend, "low");
  EXPECT_EQ(s.Options.Rs485.RtsAfterSend, "");
  EXPECT_EQ(s.Options.Rs485.DelayBeforeSend, std::nullopt);
  EXPECT_EQ(s.Options.Rs485.DelayAfterSend, 2);
  EXPECT_EQ(s.Options.Rs485.RxDuringTx, std::nullopt);
  const models::Tag& t = m.DeviceConfig.Tags.at(0);
  EXPECT_EQ(t.Name, "温度");
  // The tag's numeric area is checked against the named constant, while the op's area text "coil"
  // is checked against kOpAreaCoil.
  EXPECT_EQ(t.Area, models::kAreaHoldingRegister);
  // tagValue is kept as a raw value whose numbers read back as doubles.
  EXPECT_EQ(std::get<boost::json::value>(t.TagValue).at("maxRaw").as_double(), 4095.0);
  EXPECT_EQ(std::get<double>(t.Mod), 0.1);
  const models::Op& op = m.DeviceConfig.Commands.at(0).Ops.at(0);
  EXPECT_EQ(op.Area, models::kOpAreaCoil);
  EXPECT_TRUE(op.Single);
  EXPECT_EQ(op.Param, "on");
  ASSERT_EQ(m.Devices.size(), 2u);
  EXPECT_EQ(m.Devices[0].Id, "dev-1");
  EXPECT_TRUE(m.Devices[0].DeviceConfig.Settings.OverWrite);
  EXPECT_TRUE(m.Devices[0].DeviceConfig.Tags.empty());
  // The unknown member of dev-2 did not stop decoding.
  EXPECT_EQ(m.Devices[1].DeviceConfig.Settings.Address, 8);
}

// A line's mode and RS-485 members appear in the options' plain form only where the line sets
// them; an RTU line's options read as the five fields alone.
TEST(DecodeModels, PlainOptionsShowModeAndRs485OnlyWhereSet) {
  // Each case gives options JSON and their expected plain form. Unset numbers print 0 and an unset
  // Parity prints empty. An empty rs485 object leaves Rs485 out, while an rs485 with only false or
  // zero members still appears.
  const struct {
    const char* options;
    const char* plain;
  } cases[] = {
      {R"({"baudRate": 19200, "parity": "even"})", "{BaudRate:19200 DataBits:0 StopBits:0 Parity:even Rtscts:false}"},
      {R"({"baudRate": 9600, "mode": "rtu", "rs485": {}})",
       "{BaudRate:9600 DataBits:0 StopBits:0 Parity: Rtscts:false Mode:rtu}"},
      {R"({"rtscts": true, "rs485": {"enabled": false, "rtsAfterSend": "high", "delayBeforeSend": 0, "rxDuringTx": false}})",
       "{BaudRate:0 DataBits:0 StopBits:0 Parity: Rtscts:true Rs485:{Enabled:false RtsAfterSend:high "
       "DelayBeforeSend:0 RxDuringTx:false}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The options are spliced into a minimal model that has only an id and device settings.
    auto decoded = models::DecodeModels(std::string(R"([{"id": "m", "device": {"settings": {"options": )") + c.options +
                                        "}}}]");
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(models::Plain((*decoded)[0].DeviceConfig.Settings.Options), c.plain);
  }
}

TEST(DecodeCommand, BodyAndErrors) {
  // The first op has an index and a param; the second has a capitalised "Value" and no index.
  auto c = models::DecodeCommand(
      R"({"id":"req-1","name":"set","params":{"sp":21.5,"mode":"auto"},
          "ops":[{"index":3,"offset":10,"area":"register","dataType":"UInt16BE","param":"sp"},
                 {"offset":11,"area":"register","dataType":"Int16BE","Value":-2}]})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Id, "req-1");
  ASSERT_EQ(c->Ops.size(), 2u);
  EXPECT_EQ(c->Ops[0].Index, 3);
  EXPECT_FALSE(c->Ops[1].Index);
  EXPECT_EQ(std::get<double>(c->Ops[1].Value), -2.0);
  EXPECT_EQ(std::get<double>(c->Params.at("sp")), 21.5);
  // Plain lists every op field, unset ones too (<nil>, empty text, 0, []), and prints Params as a
  // key-sorted map.
  EXPECT_EQ(models::Plain(*c),
            "{Id:req-1 Name:set Ops:[{Index:3 Offset:10 Area:register Single:false DataType:UInt16BE Param:sp "
            "Value:<nil> Length:0 ValueBytes:[]} {Index:<nil> Offset:11 Area:register Single:false "
            "DataType:Int16BE Param: Value:-2 Length:0 ValueBytes:[]}] Params:map[mode:auto sp:21.5]}");

  // Empty text, non-JSON, ops given as an object, an offset given as a string and params given as
  // a list must all fail.
  for (const char* bad : {"", "not json", R"({"ops":{}})", R"({"ops":[{"offset":"1"}]})", R"({"params":[]})"}) {
    SCOPED_TRACE(bad);
    auto r = models::DecodeCommand(bad);
    EXPECT_FALSE(r.ok());
  }
  EXPECT_TRUE(models::DecodeCommand("null").ok());  // no command: refused later for having no operations
}

TEST(TagJson, DeclaredKeyOrderAndReadBack) {
  models::Tag tag;
  // The angle brackets in the ID check that ToJson escapes strings.
  tag.ID = "t<1>";
  tag.Name = "流量";
  tag.Value = json::Any{std::uint16_t{513}};
  tag.Offset = 4;
  tag.Area = 3;
  tag.DataType = "UInt16BE";
  tag.Length = 1;
  tag.TagValue = json::Any{boost::json::value{{"minValue", 0.0}, {"maxValue", 10.0}}};
  tag.Fixed = json::Any{2.0};
  // Keys follow the declared member order, not sorted order. The empty Index writes null, the
  // tagValue object is written sorted, and the uint16 Value writes as the integer 513.
  EXPECT_EQ(models::ToJson(tag),
            R"({"id":"t\u003c1\u003e","name":"流量","Value":513,"offset":4,"area":3,"dataType":"UInt16BE",)"
            R"("length":1,"index":null,"tagValue":{"maxValue":10,"minValue":0},"fixed":2,"mod":null,"range":null})");

  // Index is set to 0 to show that a zero optional survives the round trip.
  tag.Index = 0;
  models::Tag back;
  ASSERT_TRUE(models::TagReader().decode(models::ToJson(tag), back).ok());
  EXPECT_EQ(back.ID, tag.ID);
  EXPECT_EQ(back.Name, tag.Name);
  EXPECT_EQ(back.Index, 0);
  // Reading back turns the integer Value into a double, as an Any does for every number.
  EXPECT_EQ(std::get<double>(back.Value), 513.0);
  EXPECT_EQ(std::get<boost::json::value>(back.TagValue).at("maxValue").as_double(), 10.0);
}

}  // namespace
