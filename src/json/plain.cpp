/*
 * Writes values as plain text for log texts: null as the output's nil text, arrays as [a b],
 * objects as map[k:v ...] with keys in byte order, byte spans as decimal lists, and NaN and the
 * infinities as NaN, +Inf and -Inf. Strings and keys go through out.text and everything else
 * through out.literal; the plain functions collect the same output into a std::string. PlainRecord
 * builds one {name:value ...} record, gathering short pieces in its own stage buffer and flushing
 * it before anything is written straight to the output, so the bytes keep their order.
 */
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
void AppendPlainNumber(TextOut& out, F v) {
  // Every form here is a literal: digits, sign, point, exponent, NaN, +Inf, -Inf.
  if (std::isnan(v)) {
    out.literal("NaN");
  } else if (std::isinf(v)) {
    out.literal(v > 0 ? "+Inf" : "-Inf");
  } else if constexpr (std::is_same_v<F, float>) {
    append_float(out.target(), v);
  } else {
    append_double(out.target(), v);
  }
}

template <class I>
void AppendInteger(TextOut& out, I v) {
  // 24 characters hold any integer of up to 64 bits, since the longest, the lowest int64, takes
  // 20, so to_chars cannot run out of room and its ptr marks the end of the digits.
  char buf[24];
  out.literal(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
}

void AppendBool(TextOut& out, bool v) { out.literal(v ? std::string_view("true") : std::string_view("false")); }

}  // namespace

void append_plain(TextOut out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.nil();
      return;
    case boost::json::kind::bool_:
      AppendBool(out, v.get_bool());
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
      out.text(std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case boost::json::kind::array: {
      out.literal('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.literal(' ');
        first = false;
        append_plain(out, item);
      }
      out.literal(']');
      return;
    }
    case boost::json::kind::object: {
      // Log texts only: the sort may allocate.
      std::vector<const boost::json::key_value_pair*> entries;
      for (const auto& kv : v.get_object()) entries.push_back(&kv);
      // Pointers are sorted, not the pairs, so the object keeps its stored order and only the
      // output is ordered; std::sort is not stable, so equal keys come out in no fixed order.
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out.literal("map[");
      bool first = true;
      for (const auto* kv : entries) {
        if (!first) out.literal(' ');
        first = false;
        out.text(std::string_view(kv->key().data(), kv->key().size()));
        out.literal(':');
        append_plain(out, kv->value());
      }
      out.literal(']');
      return;
    }
  }
}

void append_plain(TextOut out, const Any& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          AppendBool(out, x);
        } else if constexpr (std::is_floating_point_v<T>) {
          AppendPlainNumber(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.text(x);
        } else if constexpr (std::is_same_v<T, boost::json::value>) {
          append_plain(out, x);
        } else {
          AppendInteger(out, x);
        }
      },
      v);
}

void append_plain(TextOut out, std::span<const std::uint8_t> bytes) {
  // Up to four characters a byte (" 255"): written through one buffer, flushed while it has less
  // room than one byte and the closing bracket.
  char buf[256];
  std::size_t n = 0;
  buf[n++] = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // With 256 bytes a flush happens once n reaches 252; a space and at most three digits then
    // bring n to at most 255, and the final ']' still fits.
    if (n + 5 > sizeof buf) {
      out.literal(std::string_view(buf, n));
      n = 0;
    }
    if (i) buf[n++] = ' ';
    n = static_cast<std::size_t>(std::to_chars(buf + n, buf + sizeof buf, bytes[i]).ptr - buf);
  }
  buf[n++] = ']';
  out.literal(std::string_view(buf, n));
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
  // The case numbers follow the order of Any's alternatives; index 13, the boost::json::value, is
  // named by its own kind below.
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

PlainRecord::PlainRecord(TextOut out) : out_(out) { stage("{"); }

void PlainRecord::stage(std::string_view literal) {
  // A piece that does not fit first flushes what is staged; a piece longer than the whole buffer
  // then goes straight out, because staging it could never succeed.
  if (staged_ + literal.size() > sizeof stage_) {
    flush();
    if (literal.size() > sizeof stage_) {
      out_.literal(literal);
      return;
    }
  }
  std::memcpy(stage_ + staged_, literal.data(), literal.size());
  staged_ += literal.size();
}

void PlainRecord::flush() {
  if (staged_ == 0) return;
  out_.literal(std::string_view(stage_, staged_));
  staged_ = 0;
}

// For a value written straight to the output: the staged text is flushed first so the name follows
// it in order, and the start of the now empty stage is returned.
char* PlainRecord::spill_field(std::string_view field_name) {
  flush();
  // first_ puts the separating space before every field except the first one of the record.
  if (!first_) out_.literal(' ');
  first_ = false;
  out_.literal(field_name);
  out_.literal(':');
  return stage_;
}

void PlainRecord::integer(std::string_view field_name, const std::optional<std::int64_t>& v) {
  if (v) {
    integer(field_name, *v);
  } else {
    begin_field(field_name, 0);
    stage(out_.nil_text());
  }
}

void PlainRecord::boolean(std::string_view field_name, bool v) {
  begin_field(field_name, 0);
  stage(v ? "true" : "false");
}

void PlainRecord::any(std::string_view field_name, const Any& v) {
  // No value and integers (the common values) are staged with the name.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          begin_field(field_name, 0);
          stage(out_.nil_text());
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // p points into the stage with kIntegerRoom bytes left for the digits; the new fill
          // count is the end of the digits minus the stage start.
          char* p = begin_field(field_name, kIntegerRoom);
          staged_ = static_cast<std::size_t>(std::to_chars(p, p + kIntegerRoom, x).ptr - stage_);
        } else {
          // Every other kind, meaning floats, text and JSON values, is written after name()
          // straight to the output through append_plain.
          append_plain(name(field_name), v);
        }
      },
      v);
}

void PlainRecord::bytes(std::string_view field_name, std::span<const std::uint8_t> v) {
  append_plain(name(field_name), v);
}

// The closing brace is staged and then everything is flushed, so nothing is left in the stage
// after close.
void PlainRecord::close() {
  stage("}");
  flush();
}

}  // namespace json
