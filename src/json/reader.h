#pragma once
// Reading JSON: a plain parse into boost::json::value, and reading objects into records.
//
// Record rules (what platform documents rely on):
//  - object members are applied in document order; each fills the field whose key it equals, or
//    failing that, the field whose key differs only in ASCII letter case; keys matching no field
//    are ignored; a key that occurs twice: the later member wins (nested records and maps are read
//    into the value the earlier member left, lists and any-values are replaced);
//  - JSON null leaves a text, integer, boolean or record field untouched and empties a list, a
//    map, an optional integer or boolean or an any-value field;
//  - integer fields take only integer literals within signed 64 bits (no fraction, no exponent, no
//    string); booleans only true/false; texts only strings; double fields any number;
//  - any-value fields (json::Any) keep a number as double, text, bool, map/list as
//    boost::json::value, null as monostate;
//  - a wrong kind is an error naming the field path and the kind found, e.g.
//    `json: cannot read string into "devices[0].device.settings.interval" (integer)`.
//
// Usage:
//   const json::ObjectReader<Options>& OptionsReader() {
//     static const auto r = json::ObjectReader<Options>()
//                               .field("baudRate", &Options::BaudRate)
//                               .field("parity", &Options::Parity);
//     return r;
//   }
//   Options o;  utils::Status s = OptionsReader().decode(text, o);

#include "json/any.h"
#include "utils/result.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

// Nesting deeper than this is refused by every parse here.
inline constexpr std::size_t kMaxDepth = 256;

// Parses one JSON text (nothing but whitespace may follow it). Doubles are correctly rounded; a
// repeated key keeps its last value. Errors: `json: <reason> at offset N`.
utils::Result<boost::json::value> parse(std::string_view text);

// A parsed JSON text that keeps every object's members in document order, repeated keys included,
// so that records are filled exactly as the member order says. Immutable after parsing.
class Node {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  using Member = std::pair<std::string, Node>;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return b_; }
  std::int64_t as_int64() const { return i_; }
  std::uint64_t as_uint64() const { return u_; }
  // Any number as a double (infinite when the literal lies beyond the double range).
  double as_double() const { return d_; }
  const std::string& as_string() const { return s_; }
  const std::vector<Node>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // Name of the kind for error texts: "null", "bool", "number", "string", "array", "object".
  const char* kind_name() const;

  // The same value as boost::json::value (a repeated key keeps the last value; numbers keep their
  // integer / double kind).
  boost::json::value to_value() const;
  // The same value under the any-value rule: numbers become doubles. Fails for numbers beyond the
  // double range.
  utils::Result<Any> to_any() const;

  static utils::Result<Node> parse(std::string_view text);
  static Node from_value(const boost::json::value& v);

 private:
  friend class NodeBuilder;
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

// The dotted path of the field being read ("devices[0].device.settings.interval"), for errors.
class Path {
 public:
  std::size_t push_key(std::string_view key);
  std::size_t push_index(std::size_t index);
  void pop(std::size_t mark) { text_.resize(mark); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

namespace detail {

// `json: cannot read <found kind> into "<path>" (<expected>)`.
utils::Error kind_error(const Path& path, const Node& found, std::string_view expected);

// Readers of one field kind; null follows the rules above.
utils::Status read_field(const Node& n, std::int64_t& out, const Path& path);
utils::Status read_field(const Node& n, std::optional<std::int64_t>& out, const Path& path);
utils::Status read_field(const Node& n, bool& out, const Path& path);
utils::Status read_field(const Node& n, std::optional<bool>& out, const Path& path);
utils::Status read_field(const Node& n, double& out, const Path& path);
utils::Status read_field(const Node& n, std::string& out, const Path& path);
utils::Status read_field(const Node& n, Any& out, const Path& path);
utils::Status read_field(const Node& n, std::map<std::string, Any>& out, const Path& path);
utils::Status read_field(const Node& n, std::vector<std::string>& out, const Path& path);
// The member's value as parsed, of any kind (numbers keep their integer / double kind).
utils::Status read_field(const Node& n, boost::json::value& out, const Path& path);
// The member's node itself, for reading it later (null included).
utils::Status read_field(const Node& n, Node& out, const Path& path);
// A byte list: an array of integers 0..255, or a base64 text.
utils::Status read_field(const Node& n, std::vector<std::uint8_t>& out, const Path& path);

// Index of the entry of `keys` that `key` fills: exact match first, else ASCII case-insensitive;
// -1 when none.
int match_key(const std::vector<std::string>& keys, std::string_view key);

}  // namespace detail

// Reads JSON objects into records of type R with a table of (key, member) entries. Build one per
// record type once (a function-local static) and share it: reading is const and thread-safe.
template <class R>
class ObjectReader {
 public:
  using ReadFn = std::function<utils::Status(const Node&, R&, Path&)>;

  // A field of a kind read_field() knows (integer, optional integer, bool, double, text, any value,
  // map of any values, list of texts, byte list, raw boost::json::value, raw Node).
  template <class M>
  ObjectReader& field(std::string key, M R::*member) {
    return add(std::move(key), [member](const Node& n, R& r, Path& p) {
      return detail::read_field(n, r.*member, p);
    });
  }

  // A nested record, read with `reader` (which must outlive this one).
  template <class M>
  ObjectReader& field(std::string key, M R::*member, const ObjectReader<M>& reader) {
    const ObjectReader<M>* sub = &reader;
    return add(std::move(key), [member, sub](const Node& n, R& r, Path& p) {
      return sub->read(n, r.*member, p);
    });
  }

  // A list of records, each read with `reader` (which must outlive this one).
  template <class M>
  ObjectReader& field(std::string key, std::vector<M> R::*member, const ObjectReader<M>& reader) {
    const ObjectReader<M>* sub = &reader;
    return add(std::move(key), [member, sub](const Node& n, R& r, Path& p) {
      return sub->read_list(n, r.*member, p);
    });
  }

  // Any other field: `fn` reads the member's node into the record.
  ObjectReader& custom(std::string key, ReadFn fn) { return add(std::move(key), std::move(fn)); }

  // Reads an object into `out` (null leaves `out` as it is).
  utils::Status read(const Node& n, R& out, Path& path) const {
    if (n.is_null()) return {};
    if (n.kind() != Node::Kind::Object) return detail::kind_error(path, n, "object");
    for (const auto& [key, value] : n.members()) {
      const int i = detail::match_key(keys_, key);
      if (i < 0) continue;
      const std::size_t mark = path.push_key(keys_[static_cast<std::size_t>(i)]);
      utils::Status s = fns_[static_cast<std::size_t>(i)](value, out, path);
      if (!s) return s;
      path.pop(mark);
    }
    return {};
  }

  // Reads an array of objects into `out`, replacing its content (null empties it).
  utils::Status read_list(const Node& n, std::vector<R>& out, Path& path) const {
    out.clear();
    if (n.is_null()) return {};
    if (n.kind() != Node::Kind::Array) return detail::kind_error(path, n, "array");
    out.resize(n.items().size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t mark = path.push_index(i);
      utils::Status s = read(n.items()[i], out[i], path);
      if (!s) return s;
      path.pop(mark);
    }
    return {};
  }

  utils::Status read(const Node& n, R& out) const {
    Path path;
    return read(n, out, path);
  }
  utils::Status read_value(const boost::json::value& v, R& out) const {
    return read(Node::from_value(v), out);
  }
  // Parses `text` and reads it; a parse error is returned as it is.
  utils::Status decode(std::string_view text, R& out) const {
    auto n = Node::parse(text);
    if (!n) return utils::Err(n.error());
    return read(*n, out);
  }
  // Parses `text`, an array of objects (or null: no records), and reads it.
  utils::Status decode_list(std::string_view text, std::vector<R>& out) const {
    auto n = Node::parse(text);
    if (!n) return utils::Err(n.error());
    Path path;
    return read_list(*n, out, path);
  }

 private:
  ObjectReader& add(std::string key, ReadFn fn) {
    keys_.push_back(std::move(key));
    fns_.push_back(std::move(fn));
    return *this;
  }

  std::vector<std::string> keys_;
  std::vector<ReadFn> fns_;
};

}  // namespace json
