#include "decimal/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace decimal {
namespace {

using Coefficient = Decimal::Coefficient;

// 10^n; the first powers come from a table because shaping hits them on every value.
const Coefficient& pow10(std::uint32_t n) {
  static const std::array<Coefficient, 40> table = [] {
    std::array<Coefficient, 40> t;
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (n < table.size()) return table[n];
  thread_local Coefficient big;
  big = boost::multiprecision::pow(Coefficient(10), n);
  return big;
}

// Reads the scientific text of std::to_chars ("-1.2345e-07") into a decimal.
Decimal from_scientific(const char* first, const char* last) {
  bool negative = false;
  if (first != last && *first == '-') {
    negative = true;
    ++first;
  }
  std::uint64_t digits = 0;
  std::int32_t fraction_digits = 0;
  bool in_fraction = false;
  for (; first != last && *first != 'e'; ++first) {
    if (*first == '.') {
      in_fraction = true;
      continue;
    }
    digits = digits * 10 + static_cast<std::uint64_t>(*first - '0');
    if (in_fraction) ++fraction_digits;
  }
  std::int32_t exponent = 0;
  if (first != last) {
    ++first;  // 'e'
    if (*first == '+') ++first;
    std::from_chars(first, last, exponent);
  }
  Coefficient c = digits;
  if (negative) c = -c;
  return Decimal(std::move(c), exponent - fraction_digits);
}

template <class F>
Decimal shortest(F v) {
  std::array<char, 64> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  return from_scientific(buf.data(), r.ptr);
}

}  // namespace

Decimal::Decimal(Coefficient coefficient, std::int32_t exponent)
    : coefficient_(std::move(coefficient)), exponent_(exponent) {}

Decimal Decimal::FromInt(std::int64_t v) { return Decimal(Coefficient(v), 0); }
Decimal Decimal::FromUint(std::uint64_t v) { return Decimal(Coefficient(v), 0); }
Decimal Decimal::FromDouble(double v) { return shortest(v); }
Decimal Decimal::FromFloat(float v) { return shortest(v); }

void Decimal::align(const Decimal& a, const Decimal& b, Coefficient& ca, Coefficient& cb, std::int32_t& exp) {
  exp = std::min(a.exponent_, b.exponent_);
  ca = a.coefficient_ * pow10(static_cast<std::uint32_t>(a.exponent_ - exp));
  cb = b.coefficient_ * pow10(static_cast<std::uint32_t>(b.exponent_ - exp));
}

Decimal Decimal::operator+(const Decimal& o) const {
  Coefficient a, b;
  std::int32_t exp;
  align(*this, o, a, b, exp);
  return Decimal(a + b, exp);
}

Decimal Decimal::operator-(const Decimal& o) const {
  Coefficient a, b;
  std::int32_t exp;
  align(*this, o, a, b, exp);
  return Decimal(a - b, exp);
}

Decimal Decimal::operator*(const Decimal& o) const {
  return Decimal(coefficient_ * o.coefficient_, exponent_ + o.exponent_);
}

namespace {

// n ÷ d rounded to an integer, half away from zero.
Coefficient divide_half_away(const Coefficient& n, const Coefficient& d) {
  Coefficient q, r;
  boost::multiprecision::divide_qr(n, d, q, r);  // truncates toward zero; r has n's sign
  if (2 * abs(r) >= abs(d)) q += ((n < 0) != (d < 0)) ? -1 : 1;
  return q;
}

}  // namespace

Decimal Decimal::Div(const Decimal& o) const {
  constexpr std::int32_t kPlaces = 16;
  if (o.IsZero()) return Decimal();
  // this ÷ o × 10^16 = (c1 ÷ c2) × 10^(e1 − e2 + 16): move the power to whichever side keeps it whole.
  const std::int32_t shift = exponent_ - o.exponent_ + kPlaces;
  if (shift >= 0) {
    return Decimal(divide_half_away(coefficient_ * pow10(static_cast<std::uint32_t>(shift)), o.coefficient_),
                   -kPlaces);
  }
  return Decimal(divide_half_away(coefficient_, o.coefficient_ * pow10(static_cast<std::uint32_t>(-shift))),
                 -kPlaces);
}

Decimal Decimal::Round(std::int32_t places) const {
  const std::int64_t target = -static_cast<std::int64_t>(places);
  if (exponent_ >= target) return *this;  // already no finer than asked
  const std::int64_t shift = target - exponent_;
  // A rounding place above the highest digit gives zero; computing 10^shift for it would take
  // seconds (or forever) for a place such as 10^1000000. msb × 0.302 + 1 bounds the digit count.
  // The zero keeps exponent 0, so that later comparisons do not scale by that power either.
  if (coefficient_ == 0) return Decimal();
  const std::int64_t digits =
      static_cast<std::int64_t>(boost::multiprecision::msb(abs(coefficient_))) * 302 / 1000 + 1;
  if (shift > digits) return Decimal();
  Coefficient rounded = divide_half_away(coefficient_, pow10(static_cast<std::uint32_t>(shift)));
  if (rounded == 0) return Decimal();
  return Decimal(std::move(rounded), static_cast<std::int32_t>(target));
}

int Decimal::Cmp(const Decimal& o) const {
  if (exponent_ == o.exponent_) {
    const int c = coefficient_.compare(o.coefficient_);
    return (c > 0) - (c < 0);
  }
  Coefficient a, b;
  std::int32_t exp;
  align(*this, o, a, b, exp);
  return a < b ? -1 : (a == b ? 0 : 1);
}

double Decimal::ToDouble() const {
  // Exact fast path: a coefficient below 2^53 and a power of ten up to 10^22 are both exact doubles,
  // so one multiplication or division rounds once, correctly.
  static const Coefficient kExactLimit = Coefficient(1) << 53;
  if (abs(coefficient_) < kExactLimit && exponent_ >= -22 && exponent_ <= 22) {
    static constexpr std::array<double, 23> kPow = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double c = coefficient_.convert_to<double>();
    return exponent_ >= 0 ? c * kPow[static_cast<std::size_t>(exponent_)]
                          : c / kPow[static_cast<std::size_t>(-exponent_)];
  }
  const std::string text = coefficient_.str() + "e" + std::to_string(exponent_);
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `v` alone here: beyond the range is infinite, below it is (signed) zero.
    const bool negative = coefficient_ < 0;
    if (exponent_ > 0) return negative ? -HUGE_VAL : HUGE_VAL;
    return negative ? -0.0 : 0.0;
  }
  return v;
}

std::string Decimal::String() const {
  std::string digits = Coefficient(abs(coefficient_)).str();
  const bool negative = coefficient_ < 0;
  if (exponent_ >= 0) {
    if (coefficient_ != 0) digits.append(static_cast<std::size_t>(exponent_), '0');
  } else {
    const std::size_t frac = static_cast<std::size_t>(-exponent_);
    if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
    digits.insert(digits.size() - frac, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

}  // namespace decimal
