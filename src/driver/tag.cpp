/*
 * Builds, once per process, the JSON readers that fill the driver-side Tag and its nested TagValue
 * and Range from a tag's JSON form, and uses them to produce PreparedTag records. Both PrepareTag
 * overloads first write their input to JSON text and then parse that text back through
 * PrepareTagForm, so every input takes the same reading path. A writer failure or a read failure
 * is stored in the result as a fault with its text, not returned as an error.
 */
#include "driver/tag.h"

#include "json/reader.h"
#include "json/writer.h"
#include "models/encode.h"
#include "models/tag.h"

#include <limits>

namespace driver {
namespace {

using json::Node;
using json::Path;

// An optional double member: null empties it.
template <class R>
json::ObjectReader<R>& optional_double(json::ObjectReader<R>& reader, std::string key,
                                       std::optional<double> R::*member) {
  // A null resets the member rather than leaving it alone, so it always ends empty. Any other node
  // must read as a double, and a failing status from that read is passed back unchanged.
  return reader.custom(std::move(key), [member](const Node& n, R& r, Path& p) -> utils::Status {
    if (n.is_null()) {
      (r.*member).reset();
      return {};
    }
    double d = 0;
    if (auto s = json::detail::read_field(n, d, p); !s) return s;
    r.*member = d;
    return {};
  });
}

const json::ObjectReader<TagValue>& TagValueReader() {
  // The reader is built on the first call by this immediately invoked lambda and kept in a
  // function-local static, so later calls share one reader.
  static const auto reader = [] {
    json::ObjectReader<TagValue> r;
    optional_double(r, "minValue", &TagValue::MinValue);
    optional_double(r, "maxValue", &TagValue::MaxValue);
    optional_double(r, "minRaw", &TagValue::MinRaw);
    optional_double(r, "maxRaw", &TagValue::MaxRaw);
    return r;
  }();
  return reader;
}

const json::ObjectReader<Range>& RangeReader() {
  static const auto reader = [] {
    json::ObjectReader<Range> r;
    optional_double(r, "minValue", &Range::MinValue);
    optional_double(r, "maxValue", &Range::MaxValue);
    r.custom("active", [](const Node& n, Range& range, Path& p) -> utils::Status {
      if (n.is_null()) {
        range.Active.reset();
        return {};
      }
      std::string s;
      if (auto st = json::detail::read_field(n, s, p); !st) return st;
      range.Active = std::move(s);
      return {};
    });
    optional_double(r, "fixedValue", &Range::FixedValue);
    return r;
  }();
  return reader;
}

// An optional nested record: null empties it, an object fills a fresh (or the earlier) record.
template <class R, class M>
json::ObjectReader<R>& optional_record(json::ObjectReader<R>& reader, std::string key, std::optional<M> R::*member,
                                       const json::ObjectReader<M>& sub) {
  return reader.custom(std::move(key), [member, &sub](const Node& n, R& r, Path& p) -> utils::Status {
    if (n.is_null()) {
      (r.*member).reset();
      return {};
    }
    // Any node that is neither null nor an object, such as an array or a number, is refused with a
    // kind error naming "object".
    if (n.kind() != Node::Kind::Object) return json::detail::kind_error(p, n, "object");
    if (!(r.*member)) r.*member = M{};
    return sub.read(n, *(r.*member), p);
  });
}

const json::ObjectReader<Tag>& TagReader() {
  static const auto reader = [] {
    json::ObjectReader<Tag> r;
    r.field("id", &Tag::ID);
    r.field("name", &Tag::Name);
    optional_record(r, "tagValue", &Tag::TagValue, TagValueReader());
    r.custom("fixed", [](const Node& n, Tag& t, Path& p) -> utils::Status {
      if (n.is_null()) {
        t.Fixed.reset();
        return {};
      }
      // Only an integer literal within 32 bits: 2.5, 2.0, 1e2 and texts are refused.
      if (n.kind() == Node::Kind::Int64 && n.as_int64() >= std::numeric_limits<std::int32_t>::min() &&
          n.as_int64() <= std::numeric_limits<std::int32_t>::max()) {
        t.Fixed = static_cast<std::int32_t>(n.as_int64());
        return {};
      }
      return json::detail::kind_error(p, n, "int32");
    });
    optional_double(r, "mod", &Tag::Mod);
    optional_record(r, "range", &Tag::Range, RangeReader());
    return r;
  }();
  return reader;
}

// Reads the written JSON form back, as any consumer of that form would.
std::shared_ptr<const PreparedTag> prepare_written(const std::string& text, const json::Writer& writer) {
  // A failed write stops here, so text the writer may have left partial is never parsed, and the
  // tag stays default-constructed.
  if (!writer.ok()) {
    auto prepared = std::make_shared<PreparedTag>();
    prepared->fault = PreparedTag::Fault::kWrite;
    prepared->error = writer.error();
    return prepared;
  }
  return PrepareTagForm(text);
}

}  // namespace

std::shared_ptr<const PreparedTag> PrepareTagForm(std::string_view form) {
  auto prepared = std::make_shared<PreparedTag>();
  auto node = Node::parse(form);
  // A parse failure is wrapped into the same Status as a read failure, so both take the kRead
  // branch below.
  utils::Status s = node ? TagReader().read(*node, prepared->tag) : utils::Status(utils::Err(node.error()));
  if (!s) {
    prepared->fault = PreparedTag::Fault::kRead;
    prepared->error = s.error();
    // The tag is reset because a failed read may have filled some members before stopping; callers
    // then see a default Tag alongside the fault.
    prepared->tag = Tag{};
  }
  return prepared;
}

std::shared_ptr<const PreparedTag> PrepareTag(const models::Tag& tag) {
  std::string text;
  json::Writer w(text);
  models::WriteJson(w, tag);
  return prepare_written(text, w);
}

std::shared_ptr<const PreparedTag> PrepareTag(const boost::json::value& json) {
  std::string text;
  json::Writer w(text);
  w.value(json);
  return prepare_written(text, w);
}

}  // namespace driver
