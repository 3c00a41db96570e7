#pragma once
// Exact base-10 numbers: an arbitrary-size integer coefficient times a power of ten. Value shaping
// works in these so that scaling, rounding and multiplying never pick up binary fractions.

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <string>

namespace decimal {

class Decimal {
 public:
  using Coefficient = boost::multiprecision::cpp_int;

  // Zero.
  Decimal() = default;
  // coefficient × 10^exponent.
  Decimal(Coefficient coefficient, std::int32_t exponent);

  static Decimal FromInt(std::int64_t v);
  static Decimal FromUint(std::uint64_t v);
  // The shortest decimal that reads back to the same double (0.1 stays 0.1). `v` must be finite.
  static Decimal FromDouble(double v);
  // The shortest decimal that reads back to the same 32-bit float. `v` must be finite.
  static Decimal FromFloat(float v);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // The quotient rounded to 16 decimal places, half away from zero. `o` must not be zero (the result
  // is then zero).
  Decimal Div(const Decimal& o) const;
  // Rounds to `places` decimal places, half away from zero; a negative count rounds to tens,
  // hundreds, ...
  Decimal Round(std::int32_t places) const;

  // -1, 0 or 1.
  int Cmp(const Decimal& o) const;
  bool operator<(const Decimal& o) const { return Cmp(o) < 0; }
  bool operator>(const Decimal& o) const { return Cmp(o) > 0; }
  bool operator==(const Decimal& o) const { return Cmp(o) == 0; }
  bool IsZero() const { return coefficient_ == 0; }

  // The nearest double (infinite beyond the double range).
  double ToDouble() const;
  // Plain decimal text without exponent ("-12.5", "1200", "0.001").
  std::string String() const;

  const Coefficient& coefficient() const { return coefficient_; }
  std::int32_t exponent() const { return exponent_; }

 private:
  // Both operands' coefficients at the smaller of the two exponents.
  static void align(const Decimal& a, const Decimal& b, Coefficient& ca, Coefficient& cb, std::int32_t& exp);

  Coefficient coefficient_ = 0;
  std::int32_t exponent_ = 0;
};

}  // namespace decimal
