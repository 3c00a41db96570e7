#pragma once
// The plain form of values in log and error texts:
//   record      {Offset:1 Area:register Value:12}   (field names with values, blank-separated)
//   byte list   [1 3 0 10]
//   list        [a b c]
//   map         map[a:1 b:x]                         (keys ascending)
//   number      shortest decimal text (12, 0.1, 1e-7)
//   text        as it is (no quotes)
//   no value    <nil>
// Each is written to a TextOut: a string as it is, or escaped into a JSON string literal in place.

#include "json/any.h"
#include "json/text_out.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json {

void append_plain(TextOut out, const Any& v);
void append_plain(TextOut out, const boost::json::value& v);
void append_plain(TextOut out, std::span<const std::uint8_t> bytes);

std::string plain(const Any& v);
std::string plain(std::span<const std::uint8_t> bytes);

// Kind name of an any-value for texts such as "no matching data type: bool": "<nil>", "bool",
// "int8" .. "uint64", "float32", "float64", "string", "map", "list".
const char* kind_name(const Any& v);

// Builds a record's plain form: `{` on construction, `Name:value` per field, `}` by close().
//   json::PlainRecord r(out);  r.integer("Offset", 1);  r.text("Area", "register");  r.close();
// Literal parts (names, numbers, <nil>) are gathered in the record and written in one go before
// the next text, nested value or the close: write to the output only through what name() returns,
// right after that call, and close() the record before writing after it.
class PlainRecord {
 public:
  explicit PlainRecord(TextOut out);
  ~PlainRecord() { flush(); }
  PlainRecord(const PlainRecord&) = delete;
  PlainRecord& operator=(const PlainRecord&) = delete;
  // The value part is written by the caller right after this call (for nested records/lists).
  // Field names are literals (see TextOut::literal).
  TextOut name(std::string_view field_name) {
    begin_field(field_name, 0);
    flush();
    return out_;
  }
  void text(std::string_view field_name, std::string_view v) { name(field_name).text(v); }
  void integer(std::string_view field_name, std::int64_t v) {
    char* p = begin_field(field_name, kIntegerRoom);
    staged_ = static_cast<std::size_t>(std::to_chars(p, p + kIntegerRoom, v).ptr - stage_);
  }
  // The number, or <nil> when empty.
  void integer(std::string_view field_name, const std::optional<std::int64_t>& v);
  void boolean(std::string_view field_name, bool v);
  void any(std::string_view field_name, const Any& v);
  void bytes(std::string_view field_name, std::span<const std::uint8_t> v);
  void close();

 private:
  static constexpr std::size_t kIntegerRoom = 20;  // "-9223372036854775808"

  // Stages the field's separator, name and `:` with room for `room` bytes of literal value after
  // them, and returns where the value goes (the caller stages it and moves staged_ on). Inline, so
  // that a literal name is copied by a copy of known size.
  char* begin_field(std::string_view field_name, std::size_t room) {
    if (staged_ + field_name.size() + 2 + room > sizeof stage_) return spill_field(field_name);
    char* p = stage_ + staged_;
    if (!first_) *p++ = ' ';
    first_ = false;
    std::memcpy(p, field_name.data(), field_name.size());
    p += field_name.size();
    *p++ = ':';
    staged_ = static_cast<std::size_t>(p - stage_);
    return p;
  }
  // begin_field when the stage is too full: writes it and the field's start out; the stage is then
  // empty, with room for any value.
  char* spill_field(std::string_view field_name);
  void stage(std::string_view literal);
  // Writes what is gathered.
  void flush();

  TextOut out_;
  bool first_ = true;
  std::size_t staged_ = 0;
  char stage_[240];
};

}  // namespace json
