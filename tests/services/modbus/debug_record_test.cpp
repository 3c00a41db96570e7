// A poll's debug records are written in place (the message escaped straight into the record); they
// must equal the records of the message text built first and then written as a JSON string.

#include "driver/log_record.h"
#include "json/plain.h"
#include "services/modbus/poll_job.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr std::time_t kNow = 1700000000;

models::Tag MakeTag(std::string id, std::string name, json::Any value) {
  models::Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Value = std::move(value);
  t.Offset = 4;
  t.Area = 3;
  t.DataType = "UInt16BE";
  t.Length = 1;
  return t;
}

// The record as it was built before: the whole plain text, then written as the message.
std::string TextFirst(const std::string& text, const std::string& uid) {
  std::string out;
  EXPECT_TRUE(driver::AppendLogRecord(out, text, &uid, kNow).ok());
  return out;
}

TEST(DebugRecord, ReadResultInPlaceEqualsTextFirst) {
  struct Case {
    const char* name;
    std::string id;
    std::vector<models::Tag> tags;
  };
  models::Tag nested = MakeTag("n", "N", std::uint16_t{1});
  nested.Index = 3;
  nested.TagValue = boost::json::parse(R"({"b":["x\"y","<&>",null,1.5],"a":{"k":"\u2028"}})");
  nested.Fixed = 2.0;
  nested.Range = boost::json::parse(R"({"active":"fixed","fixedValue":-0.0})");
  const Case cases[] = {
      {"no tags", "dev1", {}},
      {"nulls and numbers", "dev1",
       {MakeTag("a", "A", json::Any{}), MakeTag("b", "B", std::int32_t{-70000}), MakeTag("c", "C", 0.1),
        MakeTag("d", "D", std::nanf("")), MakeTag("e", "E", true)}},
      {"quotes, markup and controls", "dev<1>",
       {MakeTag("q\"t", "液位 \"L\" <&>", std::string("a\\b\tc\n\x01")), MakeTag("s", "\xe2\x80\xa9", std::string(""))}},
      // Texts ending inside a broken sequence, and (after a literal) texts of continuation bytes.
      {"broken UTF-8", "\xe8\xae", {MakeTag("\xe8", "\x80\x80", std::string("\xf0\x9f\x98")), MakeTag("ok", "\xff", 1.0)}},
      {"nested records", "dev1", {nested}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::Device d;
    d.Id = c.id;
    d.DeviceConfig.Tags = c.tags;
    d.DeviceConfig.Settings.Model = "m<1>";
    models::Command cmd;
    cmd.Id = "c\"1";
    cmd.Params["p"] = std::string("<v>");
    models::Op op;
    op.Area = "register";
    op.ValueBytes = {0, 255};
    cmd.Ops.push_back(op);
    d.DeviceConfig.Commands.push_back(cmd);

    std::string in_place = "stale";
    in_place.clear();
    driver::AppendTextLogRecord(
        in_place, [&](json::TextOut out) { services::writeReadResultMessage(out, d); }, &c.id, kNow);
    EXPECT_EQ(in_place, TextFirst("读取数据,返回值: " + services::plainReadResult(d), c.id));
    EXPECT_TRUE(boost::json::parse(in_place).is_object());

    // A run's result (the plan's tags, the values beside them, never commands) reads the same as
    // the device record that carries those values.
    services::ReadResult r;
    r.Id = c.id;
    r.Model = d.DeviceConfig.Settings.Model;
    for (const auto& tag : c.tags) {
      r.Tags.push_back(&tag);
      r.Values.push_back(tag.Value);
    }
    d.DeviceConfig.Commands.clear();
    std::string from_result;
    driver::AppendTextLogRecord(
        from_result, [&](json::TextOut out) { services::writeReadResultMessage(out, r); }, &c.id, kNow);
    EXPECT_EQ(from_result, TextFirst("读取数据,返回值: " + services::plainReadResult(d), c.id));
    EXPECT_EQ(services::plainReadResult(r), services::plainReadResult(d));
  }
}

TEST(DebugRecord, ResponseInPlaceEqualsTextFirst) {
  const std::string uid = "dev1";
  std::vector<std::uint8_t> long_response(300);
  for (std::size_t i = 0; i < long_response.size(); ++i) long_response[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::vector<std::uint8_t>> responses = {{}, {0}, {255, 0, 100, 9}, long_response};
  for (const auto& r : responses) {
    SCOPED_TRACE(r.size());
    std::string in_place;
    driver::AppendTextLogRecord(
        in_place, [&](json::TextOut out) { services::writeResponseMessage(out, 3, 65535, 125, r); }, &uid, kNow);
    EXPECT_EQ(in_place, TextFirst("读取资产返回值: area=3,offset=65535,quantity=125: " + json::plain(r), uid));
  }
}

}  // namespace
