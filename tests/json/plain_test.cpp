/*
 * Checks the plain text form of values. json::plain renders Any values and byte lists,
 * json::PlainRecord writes brace-enclosed name:value records into a string or a TextOut, and
 * json::kind_name names a value's kind. Each test renders fixed inputs and compares them with
 * literal text, so the expected strings define the format: members are separated by spaces, a null
 * prints as "<nil>", maps print as "map[...]" with keys sorted, and lists print in brackets.
 */
#include "json/plain.h"
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Plain, ValueForms) {
  // The parsed object lists "b" before "a", but the expected text in the last case starts with
  // "a", so plain sorts map keys.
  auto map = json::parse(R"({"b":[1,"x",null],"a":{"k":true}})");
  ASSERT_TRUE(map.ok());
  // Doubles print without a trailing ".0" (12.0 gives "12"), very small ones in exponent form
  // without a padded exponent, and NaN and infinities as words instead of failing.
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
    // Tagging each check with the expected text names the failing case in the output.
    SCOPED_TRACE(expected);
    EXPECT_EQ(json::plain(v), expected);
  }
  // A byte vector prints as decimal numbers, not as text or base64.
  EXPECT_EQ(json::plain(std::vector<std::uint8_t>{1, 3, 0, 10}), "[1 3 0 10]");
  EXPECT_EQ(json::plain(std::vector<std::uint8_t>{}), "[]");
}

TEST(Plain, RecordsAndKindNames) {
  std::string out;
  // The record appends to out as members are added and closed.
  json::PlainRecord r(out);
  r.integer("Offset", 1);
  r.text("Area", "register");
  // An empty optional still writes its member, with the value <nil>.
  r.integer("Index", std::optional<std::int64_t>{});
  r.boolean("Single", true);
  r.bytes("ValueBytes", std::vector<std::uint8_t>{0, 255});
  // name("Sub") writes the member name and returns the output the nested record writes into;
  // nested must be closed before r so that its closing brace lands inside r's.
  json::PlainRecord nested(r.name("Sub"));
  nested.any("Value", json::Any{2.5});
  nested.close();
  r.close();
  EXPECT_EQ(out, "{Offset:1 Area:register Index:<nil> Single:true ValueBytes:[0 255] Sub:{Value:2.5}}");

  EXPECT_STREQ(json::kind_name(json::Any{}), "<nil>");
  EXPECT_STREQ(json::kind_name(json::Any{true}), "bool");
  EXPECT_STREQ(json::kind_name(json::Any{std::uint16_t{1}}), "uint16");
  EXPECT_STREQ(json::kind_name(json::Any{1.0f}), "float32");
  // A boost value holding an array is named "list", not "array".
  EXPECT_STREQ(json::kind_name(json::Any{boost::json::value(boost::json::array{})}), "list");
}

// Records longer than what a record gathers before writing, plainly and escaped in place: the same
// text, in order, as one written piece by piece.
TEST(Plain, LongRecordsPlainAndEscaped) {
  // Member 30 gets this 300-character name, so a single member crosses the gathering limit partway
  // through the record.
  const std::string long_name(300, 'N');
  std::string want = "{";
  std::string plain;
  std::string escaped;
  // The same sequence of members is written once through a plain TextOut and once through an
  // escaping one.
  for (json::TextOut out : {json::TextOut(plain), json::TextOut::Escaped(escaped)}) {
    json::PlainRecord r(out);
    for (int i = 0; i < 60; ++i) {
      const std::string name = (i == 30 ? long_name : "F" + std::to_string(i));
      if (i % 3 == 0) {
        // Every third member is a negative integer that grows with i, e.g. i=3 gives
        // -3703703670369.
        r.integer(name, -1234567890123LL * i);
      } else if (i % 3 == 1) {
        r.any(name, json::Any{});
      } else {
        // The text holds quotes and angle brackets, so the escaped output differs from the plain
        // one.
        r.text(name, "<\"x\">");
      }
    }
    r.close();
  }
  // want is rebuilt from the same rules without PlainRecord, as the reference.
  for (int i = 0; i < 60; ++i) {
    if (i) want += ' ';
    want += (i == 30 ? long_name : "F" + std::to_string(i)) + ':';
    want += i % 3 == 0 ? std::to_string(-1234567890123LL * i) : i % 3 == 1 ? "<nil>" : "<\"x\">";
  }
  want += '}';
  EXPECT_EQ(plain, want);
  std::string want_escaped;
  // Escaping the whole expected text in one call must equal the piecewise escaped output, so
  // escaping in place may not split, drop or reorder anything.
  json::append_escaped(want_escaped, want);
  EXPECT_EQ(escaped, want_escaped);
}

}  // namespace
