#include "json/plain.h"

#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

namespace json {

namespace {

template <class F>
void AppendPlainNumber(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if constexpr (std::is_same_v<F, float>) {
    append_float(out, v);
  } else {
    append_double(out, v);
  }
}

template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

void append_plain(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      AppendInteger(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      AppendInteger(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      AppendPlainNumber(out, v.get_double());
      return;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        append_plain(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Log texts only: the sort may allocate.
      std::vector<const boost::json::key_value_pair*> entries;
      for (const auto& kv : v.get_object()) entries.push_back(&kv);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out += "map[";
      bool first = true;
      for (const auto* kv : entries) {
        if (!first) out += ' ';
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out += ':';
        append_plain(out, kv->value());
      }
      out += ']';
      return;
    }
  }
}

void append_plain(std::string& out, const Any& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<T>) {
          AppendPlainNumber(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += x;
        } else if constexpr (std::is_same_v<T, boost::json::value>) {
          append_plain(out, x);
        } else {
          AppendInteger(out, x);
        }
      },
      v);
}

void append_plain(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    AppendInteger(out, bytes[i]);
  }
  out += ']';
}

std::string plain(const Any& v) {
  std::string out;
  append_plain(out, v);
  return out;
}

std::string plain(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_plain(out, bytes);
  return out;
}

const char* kind_name(const Any& v) {
  static_assert(std::variant_size_v<Any> == 14, "names below follow the alternatives of Any");
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int8";
    case 3: return "uint8";
    case 4: return "int16";
    case 5: return "uint16";
    case 6: return "int32";
    case 7: return "uint32";
    case 8: return "int64";
    case 9: return "uint64";
    case 10: return "float32";
    case 11: return "float64";
    case 12: return "string";
    default: break;
  }
  const auto& jv = std::get<boost::json::value>(v);
  switch (jv.kind()) {
    case boost::json::kind::object: return "map";
    case boost::json::kind::array: return "list";
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: return "int64";
    case boost::json::kind::uint64: return "uint64";
    case boost::json::kind::double_: return "float64";
    case boost::json::kind::string: return "string";
  }
  return "?";
}

PlainRecord::PlainRecord(std::string& out) : out_(out) { out_ += '{'; }

std::string& PlainRecord::name(std::string_view field_name) {
  if (!first_) out_ += ' ';
  first_ = false;
  out_.append(field_name);
  out_ += ':';
  return out_;
}

void PlainRecord::text(std::string_view field_name, std::string_view v) { name(field_name).append(v); }

void PlainRecord::integer(std::string_view field_name, std::int64_t v) { AppendInteger(name(field_name), v); }

void PlainRecord::integer(std::string_view field_name, const std::optional<std::int64_t>& v) {
  if (v) {
    integer(field_name, *v);
  } else {
    name(field_name) += "<nil>";
  }
}

void PlainRecord::boolean(std::string_view field_name, bool v) { name(field_name) += v ? "true" : "false"; }

void PlainRecord::any(std::string_view field_name, const Any& v) { append_plain(name(field_name), v); }

void PlainRecord::bytes(std::string_view field_name, std::span<const std::uint8_t> v) {
  append_plain(name(field_name), v);
}

void PlainRecord::close() { out_ += '}'; }

}  // namespace json
