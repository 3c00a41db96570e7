#include "json/plain.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Plain, ValueForms) {
  auto map = json::parse(R"({"b":[1,"x",null],"a":{"k":true}})");
  ASSERT_TRUE(map.ok());
  const std::pair<json::Any, const char*> cases[] = {
      {json::Any{}, "<nil>"},
      {json::Any{false}, "false"},
      {json::Any{std::uint8_t{7}}, "7"},
      {json::Any{std::int32_t{-12}}, "-12"},
      {json::Any{12.0}, "12"},
      {json::Any{1e-7}, "1e-7"},
      {json::Any{0.1f}, "0.1"},
      {json::Any{std::nan("")}, "NaN"},
      {json::Any{-HUGE_VAL}, "-Inf"},
      {json::Any{std::string("text as is")}, "text as is"},
      {json::Any{*map}, "map[a:map[k:true] b:[1 x <nil>]]"},
  };
  for (const auto& [v, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(json::plain(v), expected);
  }
  EXPECT_EQ(json::plain(std::vector<std::uint8_t>{1, 3, 0, 10}), "[1 3 0 10]");
  EXPECT_EQ(json::plain(std::vector<std::uint8_t>{}), "[]");
}

TEST(Plain, RecordsAndKindNames) {
  std::string out;
  json::PlainRecord r(out);
  r.integer("Offset", 1);
  r.text("Area", "register");
  r.integer("Index", std::optional<std::int64_t>{});
  r.boolean("Single", true);
  r.bytes("ValueBytes", std::vector<std::uint8_t>{0, 255});
  json::PlainRecord nested(r.name("Sub"));
  nested.any("Value", json::Any{2.5});
  nested.close();
  r.close();
  EXPECT_EQ(out, "{Offset:1 Area:register Index:<nil> Single:true ValueBytes:[0 255] Sub:{Value:2.5}}");

  EXPECT_STREQ(json::kind_name(json::Any{}), "<nil>");
  EXPECT_STREQ(json::kind_name(json::Any{true}), "bool");
  EXPECT_STREQ(json::kind_name(json::Any{std::uint16_t{1}}), "uint16");
  EXPECT_STREQ(json::kind_name(json::Any{1.0f}), "float32");
  EXPECT_STREQ(json::kind_name(json::Any{boost::json::value(boost::json::array{})}), "list");
}

}  // namespace
