#include "json/writer.h"

#include "utils/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What append_string writes for one byte: size 0 copies an ASCII byte as it is; below 0x80 `text`
// is its escape; from 0x80 on, a non-zero size marks the start of a sequence to check as UTF-8.
struct Escape {
  char text[7];
  std::uint8_t size;
};

constexpr std::array<Escape, 256> MakeEscapes() {
  std::array<Escape, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0}, 6};
  t['\n'] = {"\\n", 2};
  t['\r'] = {"\\r", 2};
  t['\t'] = {"\\t", 2};
  t['\b'] = {"\\b", 2};
  t['\f'] = {"\\f", 2};
  t['"'] = {"\\\"", 2};
  t['\\'] = {"\\\\", 2};
  // Kept out of HTML and script contexts.
  t['<'] = {"\\u003c", 6};
  t['>'] = {"\\u003e", 6};
  t['&'] = {"\\u0026", 6};
  for (int c = 0x80; c < 0x100; ++c) t[c].size = 1;
  return t;
}

constexpr std::array<Escape, 256> kEscapes = MakeEscapes();

// Lays out the shortest round-trip digits of `v` in the JSON number form.
template <class F>
bool AppendNumber(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return true;
  }
  const F a = std::fabs(v);
  // Whole numbers below 2^53 (2^24 for floats), where neighbouring values are at most 1 apart: the
  // shortest digits that read back are the integer's own, so they are written as the integer.
  constexpr F kExactIntegers = std::is_same_v<F, float> ? F(16777216) : F(9007199254740992.0);
  if (a < kExactIntegers) {
    const auto i = static_cast<std::int64_t>(v);
    if (static_cast<F>(i) == v) {
      char buf[24];
      out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf));
      return true;
    }
  }
  char sci[48];
  if (a < F(1e16)) {
    // Fast path: below 1e16 a fixed form chosen by to_chars holds exactly the shortest digits;
    // when it picks the exponent form instead, the layout below decides.
    const auto g = std::to_chars(sci, sci + sizeof sci, v);
    const std::string_view s(sci, static_cast<std::size_t>(g.ptr - sci));
    if (s.find('e') == std::string_view::npos) {
      out.append(s);
      return true;
    }
  }
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e = s.find('e');
  if (a < F(1e-6) || a >= F(1e21)) {
    // to_chars writes at least two exponent digits (1e-07); JSON readers expect 1e-7.
    std::string_view mantissa = s.substr(0, e), exponent = s.substr(e + 2);
    if (exponent.size() == 2 && exponent[0] == '0') exponent.remove_prefix(1);
    out.append(mantissa);
    out += 'e';
    out += s[e + 1];
    out.append(exponent);
    return true;
  }
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);
  // Digits without sign and point: "-1.25e+02" -> "125".
  char digits[24];
  std::size_t n = 0;
  for (std::size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') digits[n++] = s[i];
  if (v < 0) out += '-';
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, n - static_cast<std::size_t>(point));
  }
  return true;
}

const char* NonFiniteError(double v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

bool append_double(std::string& out, double v) { return AppendNumber(out, v); }
bool append_float(std::string& out, float v) { return AppendNumber(out, v); }

void append_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

void append_escaped(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;  // start of the bytes not yet copied
  const char* p = begin;
  while (p != end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const Escape& e = kEscapes[c];
    if (e.size == 0) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(e.text, e.size);
      run = ++p;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utils::Utf8Sequence(s, static_cast<std::size_t>(p - begin), cp);
    if (len != 0 && cp != 0x2028 && cp != 0x2029) {
      p += len;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (len == 0) {
      out += "\\ufffd";
      p += 1;
    } else {
      // Line and paragraph separators break JavaScript string literals.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      p += len;
    }
    run = p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

void Writer::separate() {
  if (need_comma_) out_ += ',';
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::key(std::string_view k) {
  // A short key with nothing to escape (field names, tag ids) goes out in one append.
  char buf[64];
  if (k.size() + 4 <= sizeof buf &&
      std::all_of(k.begin(), k.end(), [](char c) { return kEscapes[static_cast<unsigned char>(c)].size == 0; })) {
    char* p = buf;
    if (need_comma_) *p++ = ',';
    *p++ = '"';
    p = std::copy(k.begin(), k.end(), p);
    *p++ = '"';
    *p++ = ':';
    out_.append(buf, static_cast<std::size_t>(p - buf));
  } else {
    separate();
    append_string(out_, k);
    out_ += ':';
  }
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  need_comma_ = true;
}

TextOut Writer::begin_string() {
  separate();
  out_ += '"';
  return TextOut::Escaped(out_);
}

void Writer::end_string() {
  out_ += '"';
  need_comma_ = true;
}

void Writer::int64(std::int64_t v) { integer(v); }
void Writer::uint64(std::uint64_t v) { integer(v); }
void Writer::float64(double v) { number(v); }
void Writer::float32(float v) { number(v); }

template <class I>
void Writer::integer(I v) {
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  need_comma_ = true;
}

template <class F>
void Writer::number(F v) {
  separate();
  if (!AppendNumber(out_, v)) {
    out_ += "null";
    if (!error_) error_ = NonFiniteError(v);
  }
  need_comma_ = true;
}

void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
}

void Writer::null() {
  separate();
  out_ += "null";
  need_comma_ = true;
}

void Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
}

void Writer::any(const Any& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, float>) {
          float32(x);
        } else if constexpr (std::is_same_v<T, double>) {
          float64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, boost::json::value>) {
          value(x);
        } else if constexpr (std::is_signed_v<T>) {
          int64(x);
        } else {
          uint64(x);
        }
      },
      v);
}

void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      return;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      return;
    case boost::json::kind::int64:
      int64(v.get_int64());
      return;
    case boost::json::kind::uint64:
      uint64(v.get_uint64());
      return;
    case boost::json::kind::double_:
      float64(v.get_double());
      return;
    case boost::json::kind::string:
      string(std::string_view(v.get_string().data(), v.get_string().size()));
      return;
    case boost::json::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item);
      end_array();
      return;
    case boost::json::kind::object: {
      // Maps are written with their keys in ascending byte order; small maps sort on the stack.
      const auto& obj = v.get_object();
      using Entry = const boost::json::key_value_pair*;
      std::array<Entry, 32> small;
      std::vector<Entry> large;
      Entry* first = small.data();
      if (obj.size() > small.size()) {
        large.resize(obj.size());
        first = large.data();
      }
      Entry* last = first;
      for (const auto& kv : obj) *last++ = &kv;
      std::sort(first, last, [](Entry a, Entry b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      begin_object();
      for (Entry* e = first; e != last; ++e) {
        key(std::string_view((*e)->key().data(), (*e)->key().size()));
        value((*e)->value());
      }
      end_object();
      return;
    }
  }
}

std::string write(const Any& v) {
  std::string out;
  Writer w(out);
  w.any(v);
  return out;
}

std::string write(const boost::json::value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace json
