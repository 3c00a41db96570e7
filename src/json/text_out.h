#pragma once
// Where plain forms (see plain.h) are written: a string, as they are, or the body of a JSON string
// literal under construction, with every text escaped as append_string escapes it. Writing a plain
// form escaped gives the same bytes as writing it plainly and escaping the whole text afterwards,
// without the intermediate text:
//   json::TextOut plain(s);                        // "{ID:a\"b}"
//   json::TextOut body = json::TextOut::Escaped(s);  // "{ID:a\\\"b}"
//
// Escaping piece by piece equals escaping the whole because no UTF-8 sequence crosses from one
// piece into the next: literals are whole characters, and the plain forms never put two texts next
// to each other without a literal between them (a text may end inside a broken sequence).

#include <string>
#include <string_view>

namespace json {

class TextOut {
 public:
  // Plain: everything is appended as it is.
  TextOut(std::string& out) : out_(&out) {}  // NOLINT(google-explicit-constructor): a string is a plain output
  // The body of a JSON string literal (quotes not included).
  static TextOut Escaped(std::string& out) {
    TextOut t(out);
    t.escaped_ = true;
    return t;
  }

  // A text from the data (an id, a name, a value): escaped in a JSON string body.
  void text(std::string_view s);
  // Text of the code itself that escaping leaves as it is: no `"`, `\`, `<`, `>`, `&`, control
  // characters, U+2028 or U+2029, and valid UTF-8 (digits, field names, brackets, the fixed words).
  void literal(std::string_view s) { out_->append(s); }
  void literal(char c) { out_->push_back(c); }
  // No value: <nil>.
  void nil() { out_->append(nil_text()); }
  // What nil() writes.
  std::string_view nil_text() const { return escaped_ ? "\\u003cnil\\u003e" : "<nil>"; }

  // The string written to, for appending literal text in place (numbers).
  std::string& target() { return *out_; }

 private:
  std::string* out_;
  bool escaped_ = false;
};

}  // namespace json
