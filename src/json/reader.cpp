/*
 * Turns JSON text into a Node tree, converts Nodes to boost::json values or any-values, and reads
 * single fields for ObjectReader. Node::parse drives boost's basic_parser with NodeBuilder as its
 * handler, then checks that only whitespace follows the value. The read_field overloads and
 * match_key take one member's Node at a time, while Path holds the field path that kind_error puts
 * into error texts. Path's push and pop calls must nest, because each push returns the mark that
 * pop restores.
 */
#include "json/reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace json {

// Builds a Node tree from the parser's events. Containers being filled sit on `open_`; a child is
// only appended to its parent after the previous child closed, so the pointers stay valid.
class NodeBuilder {
 public:
  // basic_parser requires these limits from its handler; all-ones leaves object, array, key and
  // string sizes unbounded, so only kMaxDepth from Options limits the input.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Filled by add when no container is open, and moved out by Node::parse once the parser is done.
  Node root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // The array is first placed into its parent (or root) and then pushed, so the values that follow
  // go inside it until on_array_end pops it.
  bool on_array_begin(boost::system::error_code&) {
    open_.push_back(&add(Node::Kind::Array));
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    open_.push_back(&add(Node::Kind::Object));
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open_.pop_back();
    return true;
  }
  // A string may arrive in pieces: the parts gather in text_, and on_string brings the last piece
  // and makes the node.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    // text_ is cleared after the move so that the next string starts empty whatever the moved-from
    // state is.
    add(Node::Kind::String).s_ = std::move(text_);
    text_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  // No node is made here: key_ waits until the member's value arrives, and add moves it into the
  // parent's members.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // s is only the last piece of the literal; add_number joins it to the earlier parts, so s_ holds
  // the whole literal for error texts and the "-0" check, e.g. "-0" gives d_ = -0.0 while "0"
  // gives 0.0.
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    Node& n = add_number(Node::Kind::Int64, s);
    n.i_ = i;
    // "-0" read as any value is the double -0.
    n.d_ = (i == 0 && n.s_.starts_with('-')) ? -0.0 : static_cast<double>(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    Node& n = add_number(Node::Kind::Uint64, s);
    n.u_ = u;
    // Only values above the int64 maximum arrive here; the double may be rounded, e.g.
    // 18446744073709551615 becomes 18446744073709551616.0.
    n.d_ = static_cast<double>(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    Node& n = add_number(Node::Kind::Double, s);
    // The parser's own conversion may be off by one unit in the last place; from_chars rounds
    // correctly. Out of range (overflow or underflow) keeps the parser's infinity or zero.
    double exact = 0;
    const auto r = std::from_chars(n.s_.data(), n.s_.data() + n.s_.size(), exact);
    // The whole literal must be consumed; when from_chars reports out of range it leaves `exact`
    // as it was, so d is kept instead.
    n.d_ = (r.ec == std::errc() && r.ptr == n.s_.data() + n.s_.size()) ? exact : d;
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    add(Node::Kind::Bool).b_ = b;
    return true;
  }
  bool on_null(boost::system::error_code&) {
    add(Node::Kind::Null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Places a new node: as root when nothing is open, appended to an open array, or appended to an
  // open object under the pending key.
  Node& add(Node::Kind kind) {
    Node* n = nullptr;
    if (open_.empty()) {
      n = &root;
    } else if (open_.back()->kind_ == Node::Kind::Array) {
      n = &open_.back()->items_.emplace_back();
    } else {
      // key_ is cleared after the move so that the next key's parts append to an empty string.
      n = &open_.back()->members_.emplace_back(std::move(key_), Node{}).second;
      key_.clear();
    }
    n->kind_ = kind;
    return *n;
  }
  // Numbers, like strings, may arrive in pieces; number_ holds the earlier parts until the final
  // event.
  Node& add_number(Node::Kind kind, boost::json::string_view last) {
    number_.append(last.data(), last.size());
    Node& n = add(kind);
    n.s_ = std::move(number_);
    number_.clear();
    return n;
  }

  std::vector<Node*> open_;
  std::string text_;
  std::string key_;
  std::string number_;
};

namespace {

boost::json::parse_options Options() {
  boost::json::parse_options o;
  // Deeper nesting makes the parser fail with an error, which Node::parse reports with its offset.
  o.max_depth = kMaxDepth;
  // Invalid UTF-8 inside strings is kept as bytes; the writer replaces it with U+FFFD.
  o.allow_invalid_utf8 = true;
  return o;
}

// With numbers_as_double, integer nodes become their double value, as any-values need; otherwise
// they keep the int64/uint64 kind.
boost::json::value ToValue(const Node& n, bool numbers_as_double) {
  switch (n.kind()) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return n.as_bool();
    case Node::Kind::Int64:
      if (numbers_as_double) return n.as_double();
      return n.as_int64();
    case Node::Kind::Uint64:
      if (numbers_as_double) return n.as_double();
      return n.as_uint64();
    case Node::Kind::Double:
      return n.as_double();
    case Node::Kind::String:
      return boost::json::string(n.as_string());
    case Node::Kind::Array: {
      boost::json::array a;
      a.reserve(n.items().size());
      for (const Node& item : n.items()) a.push_back(ToValue(item, numbers_as_double));
      return a;
    }
    case Node::Kind::Object: {
      boost::json::object o;
      o.reserve(n.members().size());
      // insert_or_assign lets a repeated key keep its last value: {"a":1,"a":2} gives {"a":2}.
      for (const auto& [k, v] : n.members()) o.insert_or_assign(k, ToValue(v, numbers_as_double));
      return o;
    }
  }
  // Reached only for a kind value outside the enumeration.
  return nullptr;
}

// Whether every number below `n` fits a double (any-values hold numbers as doubles).
bool AllFinite(const Node& n) {
  // Only Double nodes can be infinite (e.g. 1e400); every int64 or uint64 converts to a finite
  // double, so the default case holds.
  switch (n.kind()) {
    case Node::Kind::Double:
      return std::isfinite(n.as_double());
    case Node::Kind::Array:
      for (const Node& item : n.items())
        if (!AllFinite(item)) return false;
      return true;
    case Node::Kind::Object:
      for (const auto& member : n.members())
        if (!AllFinite(member.second)) return false;
      return true;
    default:
      return true;
  }
}

bool IsNumber(const Node& n) {
  return n.kind() == Node::Kind::Int64 || n.kind() == Node::Kind::Uint64 || n.kind() == Node::Kind::Double;
}

// ASCII letters only, independent of locale; other bytes compare exactly.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Lengths are compared first; then "BaudRate" equals "baudrate".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Standard base64 with padding, as byte lists are written by the platform.
bool DecodeBase64(std::string_view in, std::vector<std::uint8_t>& out) {
  static constexpr std::array<std::int8_t, 256> kTable = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  // Empty input decodes to no bytes and succeeds; any other length must be a multiple of 4.
  out.clear();
  if (in.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Only the last group may hold padding: "xx==" gives 2 and "xxx=" gives 1. A '=' anywhere else
    // is not in the table and fails below.
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
    std::uint32_t bits = 0;
    for (int j = 0; j < 4 - pad; ++j) {
      const std::int8_t v = kTable[static_cast<unsigned char>(in[i + static_cast<std::size_t>(j)])];
      if (v < 0) return false;
      // Each character adds 6 bits from the top of a 24-bit group; the group's three bytes come
      // from bits 16..23, 8..15 and 0..7, and each padding character drops one byte.
      bits |= static_cast<std::uint32_t>(v) << (18 - 6 * j);
    }
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return true;
}

}  // namespace

// All three number kinds share "number"; kind_error adds the literal itself.
const char* Node::kind_name() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int64:
    case Kind::Uint64:
    case Kind::Double:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "?";
}

boost::json::value Node::to_value() const { return ToValue(*this, false); }

utils::Result<Any> Node::to_any() const {
  switch (kind_) {
    case Kind::Null:
      return Any{};
    case Kind::Bool:
      return Any{b_};
    case Kind::Int64:
    case Kind::Uint64:
    case Kind::Double:
      // A scalar number's message quotes its literal, e.g. "json: number 1e400 is out of range".
      if (!std::isfinite(d_)) return utils::Err("json: number " + s_ + " is out of range");
      return Any{d_};
    case Kind::String:
      return Any{s_};
    case Kind::Array:
    case Kind::Object:
      // Containers are checked whole before conversion, since ToValue would carry an infinite
      // double into the value.
      if (!AllFinite(*this)) return utils::Err("json: number out of range");
      return Any{ToValue(*this, true)};
  }
  return Any{};
}

utils::Result<Node> Node::parse(std::string_view text) {
  boost::json::basic_parser<NodeBuilder> p(Options());
  boost::system::error_code ec;
  // more=false tells the parser that this text is all of the input; n counts the bytes consumed,
  // and ec is set on a syntax error or on nesting beyond kMaxDepth.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return utils::Err("json: " + ec.message() + " at offset " + std::to_string(n));
  // Input such as "[1," parses without error but leaves the value incomplete.
  if (!p.done()) return utils::Err("json: unexpected end of input");
  // The parser stops after one value; only whitespace may follow it.
  const std::size_t rest = text.find_first_not_of(" \t\r\n", n);
  // For "{} x" the search finds the 'x' at offset 3, whether or not the parser consumed the blank.
  if (rest != std::string_view::npos)
    return utils::Err("json: extra data after the value at offset " + std::to_string(rest));
  return std::move(p.handler().root);
}

// The reverse of parse: number nodes get a literal text for error messages, with doubles in the
// shortest form that reads back the same.
Node Node::from_value(const boost::json::value& v) {
  Node n;
  switch (v.kind()) {
    case boost::json::kind::null:
      break;
    case boost::json::kind::bool_:
      n.kind_ = Kind::Bool;
      n.b_ = v.get_bool();
      break;
    case boost::json::kind::int64:
      n.kind_ = Kind::Int64;
      n.i_ = v.get_int64();
      n.d_ = static_cast<double>(n.i_);
      n.s_ = std::to_string(n.i_);
      break;
    case boost::json::kind::uint64:
      n.kind_ = Kind::Uint64;
      n.u_ = v.get_uint64();
      n.d_ = static_cast<double>(n.u_);
      n.s_ = std::to_string(n.u_);
      break;
    case boost::json::kind::double_: {
      n.kind_ = Kind::Double;
      n.d_ = v.get_double();
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, n.d_);
      n.s_.assign(buf, r.ptr);
      break;
    }
    case boost::json::kind::string:
      n.kind_ = Kind::String;
      n.s_.assign(v.get_string().data(), v.get_string().size());
      break;
    case boost::json::kind::array:
      n.kind_ = Kind::Array;
      n.items_.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) n.items_.push_back(from_value(item));
      break;
    case boost::json::kind::object:
      n.kind_ = Kind::Object;
      n.members_.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) n.members_.emplace_back(std::string(kv.key()), from_value(kv.value()));
      break;
  }
  return n;
}

// Going through Node gives correctly rounded doubles, and to_value resolves repeated keys.
utils::Result<boost::json::value> parse(std::string_view text) {
  auto n = Node::parse(text);
  if (!n) return utils::Err(n.error());
  return n->to_value();
}

// Both pushes return the length before the push, for Path::pop. A key gets a dot only after
// earlier text and an index never does, so "devices", [0], "device" give "devices[0].device".
std::size_t Path::push_key(std::string_view key) {
  const std::size_t mark = text_.size();
  if (!text_.empty()) text_ += '.';
  text_.append(key);
  return mark;
}

std::size_t Path::push_index(std::size_t index) {
  const std::size_t mark = text_.size();
  text_ += '[';
  text_ += std::to_string(index);
  text_ += ']';
  return mark;
}

namespace detail {

utils::Error kind_error(const Path& path, const Node& found, std::string_view expected) {
  std::string text = "json: cannot read ";
  text += found.kind_name();
  // Reading 1.5 into an integer field gives `json: cannot read number 1.5 into "x" (integer)`.
  if (IsNumber(found)) {
    text += ' ';
    text += found.as_string();
  }
  text += " into \"";
  text += path.text();
  text += "\" (";
  text.append(expected);
  text += ')';
  return utils::Err(std::move(text));
}

utils::Status read_field(const Node& n, std::int64_t& out, const Path& path) {
  if (n.is_null()) return {};
  // The parser decides the kind by the literal's form, so 1.0, 1e3 and values above the int64
  // maximum are all refused.
  if (n.kind() != Node::Kind::Int64) return kind_error(path, n, "integer");
  out = n.as_int64();
  return {};
}

utils::Status read_field(const Node& n, std::optional<std::int64_t>& out, const Path& path) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  if (n.kind() != Node::Kind::Int64) return kind_error(path, n, "integer");
  out = n.as_int64();
  return {};
}

utils::Status read_field(const Node& n, bool& out, const Path& path) {
  if (n.is_null()) return {};
  if (n.kind() != Node::Kind::Bool) return kind_error(path, n, "bool");
  out = n.as_bool();
  return {};
}

utils::Status read_field(const Node& n, std::optional<bool>& out, const Path& path) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  bool value = false;
  // Delegates so that a wrong kind gives the same error as a plain bool; `out` is set only on
  // success.
  if (auto s = read_field(n, value, path); !s) return s;
  out = value;
  return {};
}

utils::Status read_field(const Node& n, double& out, const Path& path) {
  if (n.is_null()) return {};
  // Any number kind is accepted through its double value; a literal beyond the double range, such
  // as 1e400, is refused.
  if (!IsNumber(n) || !std::isfinite(n.as_double())) return kind_error(path, n, "float64");
  out = n.as_double();
  return {};
}

utils::Status read_field(const Node& n, std::string& out, const Path& path) {
  if (n.is_null()) return {};
  if (n.kind() != Node::Kind::String) return kind_error(path, n, "string");
  out = n.as_string();
  return {};
}

utils::Status read_field(const Node& n, Any& out, const Path& path) {
  // No null check is needed: to_any turns null into an empty Any, and only numbers beyond the
  // double range fail.
  auto a = n.to_any();
  if (!a) return kind_error(path, n, "any value within the float64 range");
  out = std::move(*a);
  return {};
}

utils::Status read_field(const Node& n, std::map<std::string, Any>& out, const Path& path) {
  if (n.is_null()) {
    out.clear();
    return {};
  }
  if (n.kind() != Node::Kind::Object) return kind_error(path, n, "object");
  // Members are merged into what is there: a later repeated key overwrites.
  Path inner = path;
  for (const auto& [k, v] : n.members()) {
    auto a = v.to_any();
    if (!a) {
      inner.push_key(k);
      return kind_error(inner, v, "any value within the float64 range");
    }
    out.insert_or_assign(k, std::move(*a));
  }
  return {};
}

utils::Status read_field(const Node& n, boost::json::value& out, const Path&) {
  // Repeated keys are resolved by to_value, the last value winning.
  out = n.to_value();
  return {};
}

utils::Status read_field(const Node& n, Node& out, const Path&) {
  // Copies the whole subtree, so the result does not depend on the parsed tree that holds n.
  out = n;
  return {};
}

utils::Status read_field(const Node& n, std::vector<std::string>& out, const Path& path) {
  // Cleared first, so null and errors give an empty or a partial list, never old entries.
  out.clear();
  if (n.is_null()) return {};
  if (n.kind() != Node::Kind::Array) return kind_error(path, n, "array of strings");
  for (std::size_t i = 0; i < n.items().size(); ++i) {
    const Node& item = n.items()[i];
    if (item.kind() != Node::Kind::String) {
      Path inner = path;
      inner.push_index(i);
      return kind_error(inner, item, "string");
    }
    out.push_back(item.as_string());
  }
  return {};
}

utils::Status read_field(const Node& n, std::vector<std::uint8_t>& out, const Path& path) {
  // On every failure `out` is left empty. For [1, 256] the error names "x[1]" (uint8); 255.0 is a
  // Double node and is refused as well.
  out.clear();
  if (n.is_null()) return {};
  if (n.kind() == Node::Kind::String) {
    if (DecodeBase64(n.as_string(), out)) return {};
    out.clear();
    return utils::Err("json: illegal base64 data in \"" + path.text() + "\"");
  }
  if (n.kind() != Node::Kind::Array) return kind_error(path, n, "byte list");
  out.reserve(n.items().size());
  for (std::size_t i = 0; i < n.items().size(); ++i) {
    const Node& item = n.items()[i];
    if (item.kind() != Node::Kind::Int64 || item.as_int64() < 0 || item.as_int64() > 255) {
      out.clear();
      Path inner = path;
      inner.push_index(i);
      return kind_error(inner, item, "uint8");
    }
    out.push_back(static_cast<std::uint8_t>(item.as_int64()));
  }
  return {};
}

// Two passes, so an exact match wins over an earlier case-insensitive one: with keys {"id", "ID"},
// key "ID" gives 1. Within a pass, the first matching entry wins.
int match_key(const std::vector<std::string>& keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (EqualFoldAscii(keys[i], key)) return static_cast<int>(i);
  return -1;
}

}  // namespace detail

}  // namespace json
