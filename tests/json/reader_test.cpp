/*
 * Tests json::parse and json::ObjectReader. A reader is built once by chaining field() calls that
 * bind JSON keys to record members, with a nested reader passed for record and record-list
 * members. decode parses text and fills a record, and read_value fills one from an already parsed
 * value. The case tables fix the key matching rules (exact match first, then case-insensitive to
 * the first declared field, with later members winning), the handling of null for each member
 * kind, and the error text, which names the field path and the kinds involved. The Parse tests
 * cover rejected input, the kinds of parsed numbers and double rounding.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <string>

namespace {

// A record with one field of every kind the reader knows, nested records and a list of records.
struct Inner {
  std::int64_t A = 0;
  std::int64_t B = 0;
};

struct Rec {
  std::int64_t Int = 0;
  // Opt tells a missing or null member apart from one set to zero; Int cannot.
  std::optional<std::int64_t> Opt;
  bool Flag = false;
  double Real = 0;
  std::string Text;
  json::Any Value;        // "value"
  json::Any UpperValue;   // "Value": a second key differing only in case
  // Repeated "map" members merge key by key instead of replacing the whole map.
  std::map<std::string, json::Any> Map;
  // Bytes accepts either a list of numbers from 0 to 255 or a base64 string.
  std::vector<std::uint8_t> Bytes;
  Inner Sub;
  std::vector<Inner> List;
  // Raw and Later keep the parsed number kinds (int64 stays int64), while an Any turns every
  // number into a double.
  boost::json::value Raw;
  json::Node Later;
};

// The function-local static builds the reader on the first call and returns the same instance on
// every later call.
const json::ObjectReader<Inner>& InnerReader() {
  static const auto r = json::ObjectReader<Inner>().field("a", &Inner::A).field("b", &Inner::B);
  return r;
}

const json::ObjectReader<Rec>& RecReader() {
  // "value" is declared before "Value", and that order decides which field a case-insensitive key
  // such as "VALUE" fills.
  static const auto r = json::ObjectReader<Rec>()
                            .field("int", &Rec::Int)
                            .field("opt", &Rec::Opt)
                            .field("flag", &Rec::Flag)
                            .field("real", &Rec::Real)
                            .field("text", &Rec::Text)
                            .field("value", &Rec::Value)
                            .field("Value", &Rec::UpperValue)
                            .field("map", &Rec::Map)
                            .field("bytes", &Rec::Bytes)
                            .field("sub", &Rec::Sub, InnerReader())
                            .field("list", &Rec::List, InnerReader())
                            .field("raw", &Rec::Raw)
                            .field("later", &Rec::Later);
  return r;
}

// std::get throws std::bad_variant_access when the Any holds another kind, and the test then
// fails.
double AsDouble(const json::Any& a) { return std::get<double>(a); }

// One decoding case: a name for the trace, the input text and a predicate over the filled record.
struct ReadCase {
  const char* name;
  const char* json;
  std::function<bool(const Rec&)> check;
};

TEST(ObjectReader, FillsFieldsUnderTheRecordRules) {
  // Null leaves plain scalars unchanged but empties optional and Any members. A repeated record or
  // map member merges, and a repeated list member replaces the earlier one.
  const ReadCase cases[] = {
      {"exact keys", R"({"int":-3,"opt":0,"flag":true,"real":2.5,"text":"t"})",
       [](const Rec& r) { return r.Int == -3 && r.Opt == 0 && r.Flag && r.Real == 2.5 && r.Text == "t"; }},
      {"int64 limits", R"({"int":-9223372036854775808,"opt":9223372036854775807})",
       [](const Rec& r) { return r.Int == INT64_MIN && r.Opt == INT64_MAX; }},
      {"key differing in case", R"({"INT":7,"Text":"x"})", [](const Rec& r) { return r.Int == 7 && r.Text == "x"; }},
      {"later duplicate wins", R"({"int":1,"int":2})", [](const Rec& r) { return r.Int == 2; }},
      // The parser keeps a repeated key's last value at the first key's position; the member order
      // must still decide: "int"=3 is the last member that fills Int.
      {"case variants interleaved", R"({"int":1,"Int":2,"int":3})", [](const Rec& r) { return r.Int == 3; }},
      {"case variant last", R"({"int":1,"INT":2})", [](const Rec& r) { return r.Int == 2; }},
      {"exact match before case-insensitive", R"({"Value":1,"value":2})",
       [](const Rec& r) { return AsDouble(r.UpperValue) == 1 && AsDouble(r.Value) == 2; }},
      {"case-insensitive goes to the first declared", R"({"VALUE":1})",
       [](const Rec& r) { return AsDouble(r.Value) == 1 && json::is_null(r.UpperValue); }},
      {"unknown keys of any kind ignored", R"({"zz":{"int":9,"x":[1,{"y":null}]},"int":4})",
       [](const Rec& r) { return r.Int == 4; }},
      {"null leaves scalars", R"({"int":5,"int":null,"text":"a","text":null,"flag":true,"flag":null})",
       [](const Rec& r) { return r.Int == 5 && r.Text == "a" && r.Flag; }},
      {"null empties optional and any", R"({"opt":1,"opt":null,"value":1,"value":null})",
       [](const Rec& r) { return !r.Opt && json::is_null(r.Value); }},
      {"optional zero is set", R"({"opt":0})", [](const Rec& r) { return r.Opt == 0; }},
      {"missing optional stays empty", R"({})", [](const Rec& r) { return !r.Opt; }},
      {"any keeps numbers as double", R"({"value":5})", [](const Rec& r) { return AsDouble(r.Value) == 5.0; }},
      {"any big integer as double", R"({"value":18446744073709551615})",
       [](const Rec& r) { return AsDouble(r.Value) == 18446744073709551615.0; }},
      {"any text and bool", R"({"value":"x","Value":false})",
       [](const Rec& r) { return std::get<std::string>(r.Value) == "x" && !std::get<bool>(r.UpperValue); }},
      {"any map numbers are doubles", R"({"value":{"k":[1,2.5]}})",
       [](const Rec& r) {
         // Inside an Any, a nested map keeps its numbers as doubles too: the integer literal 1
         // reads back as double 1.0.
         const auto& v = std::get<boost::json::value>(r.Value);
         return v.at("k").at(0).is_double() && v.at("k").at(0).get_double() == 1.0;
       }},
      {"map merges repeated members", R"({"map":{"a":1,"b":"x"},"map":{"b":2}})",
       [](const Rec& r) { return r.Map.size() == 2 && AsDouble(r.Map.at("a")) == 1 && AsDouble(r.Map.at("b")) == 2; }},
      {"nested record merges repeated members", R"({"sub":{"a":1},"sub":{"b":2}})",
       [](const Rec& r) { return r.Sub.A == 1 && r.Sub.B == 2; }},
      {"list replaced by the later member", R"({"list":[{"a":1},{"a":2}],"list":[{"b":3}]})",
       [](const Rec& r) { return r.List.size() == 1 && r.List[0].A == 0 && r.List[0].B == 3; }},
      {"null list", R"({"list":null})", [](const Rec& r) { return r.List.empty(); }},
      {"byte list", R"({"bytes":[0,1,255]})", [](const Rec& r) { return r.Bytes == std::vector<std::uint8_t>{0, 1, 255}; }},
      {"byte list as base64", R"({"bytes":"AQID/w=="})",
       [](const Rec& r) { return r.Bytes == std::vector<std::uint8_t>{1, 2, 3, 255}; }},
      {"raw value and node keep number kinds", R"({"raw":{"k":5,"d":5.0},"later":[7]})",
       [](const Rec& r) {
         // Raw and Later are not converted: 5 stays int64, 5.0 stays double, and the node's first
         // item reads as int64 7.
         return r.Raw.at("k").is_int64() && r.Raw.at("d").is_double() && r.Later.items().at(0).as_int64() == 7;
       }},
      {"real takes any number", R"({"real":3})", [](const Rec& r) { return r.Real == 3.0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh record, so no case sees values left by another.
    Rec r;
    // decode reports failure through the Status; its error() text is printed when a case fails.
    utils::Status s = RecReader().decode(c.json, r);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(c.check(r));
  }
}

struct ErrorCase {
  const char* name;
  const char* json;
  const char* error_part;  // a part the error text must contain
};

TEST(ObjectReader, WrongKindsAreErrorsNamingFieldAndKind) {
  // The expected parts show the form of the error: the JSON kind (with the literal text for
  // numbers), the field path in quotes with dots and list indexes, and the target kind in
  // parentheses. The top-level record's path is "".
  const ErrorCase cases[] = {
      {"fraction into integer", R"({"int":5.0})", R"(number 5.0 into "int" (integer))"},
      {"exponent into integer", R"({"int":5e0})", R"("int")"},
      {"string into integer", R"({"int":"5"})", R"(string into "int")"},
      {"bool into integer", R"({"int":true})", R"(bool into "int")"},
      {"beyond int64", R"({"int":9223372036854775808})", R"(number 9223372036854775808 into "int")"},
      {"number into bool", R"({"flag":1})", R"(number 1 into "flag" (bool))"},
      {"string into bool", R"({"flag":"true"})", R"(string into "flag")"},
      {"number into text", R"({"text":5})", R"(number 5 into "text" (string))"},
      {"array into record", R"({"sub":[1]})", R"(array into "sub" (object))"},
      {"object into list", R"({"list":{}})", R"(object into "list" (array))"},
      {"path into lists", R"({"list":[{"a":1},{"b":"x"}]})", R"(string into "list[1].b")"},
      {"error found through a case-variant key", R"({"SUB":{"A":1.5}})", R"("sub.a")"},
      {"byte out of range", R"({"bytes":[1,256]})", R"("bytes[1]")"},
      {"bad base64", R"({"bytes":"A!"})", R"(base64 data in "bytes")"},
      {"any beyond double", R"({"value":1E400})", R"("value")"},
      {"map value beyond double", R"({"map":{"k":-1e999}})", R"("map.k")"},
      {"top level not an object", R"([1])", R"(array into "" (object))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    utils::Status s = RecReader().decode(c.json, r);
    ASSERT_FALSE(s.ok());
    // Only a part of the message is required, so the rest of the wording can vary.
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << s.error();
  }
}

TEST(Parse, RefusesWhatIsNotJsonWithoutCrashing) {
  // 100000 levels of nesting: the case passes only if parse returns an error and the process does
  // not run out of stack.
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  // 5000 objects, each opened with {"a": and all closed after the innermost 1.
  for (int i = 0; i < 5000; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(5000, '}');
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"truncated", R"({"a":)"},
      {"trailing comma", "[1,]"},
      {"comment", "[1]//"},
      {"bare word", "nul"},
      {"single quotes", "{'a':1}"},
      {"data after the value", R"({"a":1} {"b":2})"},
      {"leading zero", "[01]"},
      {"control character in string", "[\"a\x01\"]"},
      {"deeply nested arrays", deep_array},
      {"deeply nested objects", deep_object},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto v = json::parse(text);
    ASSERT_FALSE(v.ok());
    // rfind at position 0 checks that the message starts with "json: ".
    EXPECT_EQ(v.error().rfind("json: ", 0), 0u) << v.error();
    Rec r;
    // decode must refuse the same text, since it parses the input before filling anything.
    EXPECT_FALSE(RecReader().decode(text, r).ok());
  }
}

TEST(Parse, NumbersKeepTheirKindAndDoublesAreCorrectlyRounded) {
  // The kind follows the literal: integers that fit int64 stay int64 (including -0),
  // 9223372036854775808 is one past INT64_MAX and becomes uint64, and any fraction or exponent
  // gives a double.
  auto v = json::parse(R"([5,-0,9223372036854775808,5.0,1e2,"s",true,null,{"k":{}}])");
  ASSERT_TRUE(v.ok()) << v.error();
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_uint64());
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(a[4].is_double());
  EXPECT_TRUE(a[8].at("k").is_object());

  // Literals with many digits or near halfway points, where a fast parse can be one unit off.
  const char* literals[] = {"0.1",
                            "2.2250738585072011e-308",
                            "7.038531e-26",
                            "9007199254740993.0",
                            "1.00000000000000011102230246251565404236316680908203125",
                            "0.30000000000000004440892098500626161694526672363281249",
                            "123456789012345678901234567890e-10",
                            "4.9406564584124654e-324",
                            "1e-400"};
  for (const char* literal : literals) {
    SCOPED_TRACE(literal);
    double expected = 0;
    const std::string_view s(literal);
    // std::from_chars produces the correctly rounded double that serves as the reference.
    std::from_chars(s.data(), s.data() + s.size(), expected);
    auto p = json::parse(std::string("[") + literal + "]");
    ASSERT_TRUE(p.ok()) << p.error();
    // The comparison is exact, with no tolerance, so a result off by one unit fails.
    EXPECT_EQ(p->as_array()[0].as_double(), expected);
  }
}

TEST(Parse, RepeatedKeyKeepsTheLastValue) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("a").as_int64(), 3);
  // Only two members remain: the repeated key replaced the first value and did not add a member.
  EXPECT_EQ(v->as_object().size(), 2u);
}

TEST(ObjectReader, ReadsFromAParsedValue) {
  auto v = json::parse(R"({"int":4,"sub":{"b":2},"value":7})");
  ASSERT_TRUE(v.ok());
  Rec r;
  // read_value applies the same field rules to a value already parsed, without parsing again.
  ASSERT_TRUE(RecReader().read_value(*v, r).ok());
  EXPECT_EQ(r.Int, 4);
  EXPECT_EQ(r.Sub.B, 2);
  // A number read into an Any through read_value is still a double.
  EXPECT_EQ(AsDouble(r.Value), 7.0);
}

}  // namespace
