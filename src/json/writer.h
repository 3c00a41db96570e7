#pragma once
// Writing JSON: compact output, appended to a caller's string.
//
// Forms: records in the order the caller writes their members; objects taken from a
// boost::json::value are maps and get their keys in ascending byte order; doubles in the shortest
// form that reads back, without a fraction when integral (12), in plain notation for magnitudes
// from 1e-6 to below 1e21 (2^64 is 18446744073709552000) and as 1e-7 / 1e+21 outside; -0 stays
// -0; floats (32-bit) the same with float precision; `<` `>` `&` as \u003c \u003e \u0026, control
// characters escaped, U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 as \ufffd.
//
// NaN and infinities are not JSON: the writer puts `null` in their place and remembers the failure
// ("json: unsupported value: NaN"); callers that publish check ok() and drop the output.
//
// The writer never allocates beyond growing the output string.

#include "json/any.h"
#include "json/text_out.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key inside an object; its value follows.
  void key(std::string_view k);

  void string(std::string_view s);
  // A string value written in pieces: what goes through the returned output is escaped, until
  // end_string() closes the string. Nothing else may be written to the output in between.
  TextOut begin_string();
  void end_string();
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void float64(double v);
  void float32(float v);
  void boolean(bool v);
  void null();
  void any(const Any& v);
  void value(const boost::json::value& v);
  // Already encoded JSON, written as it is.
  void raw(std::string_view json);

  // False once a value could not be written (NaN or an infinity).
  bool ok() const { return error_ == nullptr; }
  // "json: unsupported value: NaN" / "+Inf" / "-Inf"; empty when ok().
  std::string error() const { return error_ ? error_ : ""; }

  std::string& out() { return out_; }

 private:
  void separate();
  template <class I>
  void integer(I v);
  template <class F>
  void number(F v);

  std::string& out_;
  bool need_comma_ = false;
  const char* error_ = nullptr;
};

// The whole value as compact JSON. A NaN or infinity is written as null: use a Writer and check
// ok() where that matters.
std::string write(const Any& v);
std::string write(const boost::json::value& v);

// Appends a double in the number form above; a NaN or infinity appends nothing and returns false.
bool append_double(std::string& out, double v);
bool append_float(std::string& out, float v);
// Appends `s` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view s);
// The same without the quotes: the body of a string literal.
void append_escaped(std::string& out, std::string_view s);

}  // namespace json
