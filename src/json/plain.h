#pragma once
// The plain form of values in log and error texts:
//   record      {Offset:1 Area:register Value:12}   (field names with values, blank-separated)
//   byte list   [1 3 0 10]
//   list        [a b c]
//   map         map[a:1 b:x]                         (keys ascending)
//   number      shortest decimal text (12, 0.1, 1e-7)
//   text        as it is (no quotes)
//   no value    <nil>

#include "json/any.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json {

void append_plain(std::string& out, const Any& v);
void append_plain(std::string& out, const boost::json::value& v);
void append_plain(std::string& out, std::span<const std::uint8_t> bytes);

std::string plain(const Any& v);
std::string plain(std::span<const std::uint8_t> bytes);

// Kind name of an any-value for texts such as "no matching data type: bool": "<nil>", "bool",
// "int8" .. "uint64", "float32", "float64", "string", "map", "list".
const char* kind_name(const Any& v);

// Builds a record's plain form: `{` on construction, `Name:value` per field, `}` by close().
//   json::PlainRecord r(out);  r.integer("Offset", 1);  r.text("Area", "register");  r.close();
class PlainRecord {
 public:
  explicit PlainRecord(std::string& out);
  // The value part is written by the caller right after this call (for nested records/lists).
  std::string& name(std::string_view field_name);
  void text(std::string_view field_name, std::string_view v);
  void integer(std::string_view field_name, std::int64_t v);
  // The number, or <nil> when empty.
  void integer(std::string_view field_name, const std::optional<std::int64_t>& v);
  void boolean(std::string_view field_name, bool v);
  void any(std::string_view field_name, const Any& v);
  void bytes(std::string_view field_name, std::span<const std::uint8_t> v);
  void close();

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace json
