#include "decimal/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using decimal::Decimal;

Decimal D(const char* coefficient, std::int32_t exponent) {
  return Decimal(Decimal::Coefficient(coefficient), exponent);
}

TEST(DecimalTest, ShortestFormsOfBinaryFloats) {
  struct Case {
    const char* name;
    Decimal got;
    const char* want;
  };
  const Case cases[] = {
      {"double 0.1", Decimal::FromDouble(0.1), "0.1"},
      {"float 0.1 is not 0.100000001490116", Decimal::FromFloat(0.1f), "0.1"},
      {"float 16777217 rounds to 16777216", Decimal::FromFloat(16777217.0f), "16777216"},
      {"double 1e-7", Decimal::FromDouble(1e-7), "0.0000001"},
      {"double -123.45", Decimal::FromDouble(-123.45), "-123.45"},
      {"double 2^64", Decimal::FromDouble(18446744073709551616.0), "18446744073709552000"},
      {"double 0", Decimal::FromDouble(0.0), "0"},
      {"uint64 max stays exact", Decimal::FromUint(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"int64 min", Decimal::FromInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.String(), c.want) << c.name;
}

TEST(DecimalTest, ArithmeticIsExact) {
  const Decimal a = Decimal::FromDouble(0.1);
  const Decimal b = Decimal::FromDouble(0.2);
  EXPECT_EQ((a + b).String(), "0.3");
  EXPECT_EQ((a - b).String(), "-0.1");
  EXPECT_EQ((Decimal::FromInt(1200) * a).String(), "120.0");
  EXPECT_EQ((D("5", 3) + D("1", -3)).String(), "5000.001");
  EXPECT_TRUE((a + b) == Decimal::FromDouble(0.3));  // 0.1 + 0.2 == 0.3 in base 10
  EXPECT_LT(D("-1", 0).Cmp(D("-1", -5)), 0);
  EXPECT_EQ(D("10", 0).Cmp(D("1", 1)), 0);  // equal values at different exponents
  EXPECT_GT(Decimal::FromUint(std::numeric_limits<std::uint64_t>::max()).Cmp(Decimal::FromInt(-1)), 0);
}

TEST(DecimalTest, DivisionRoundsTo16PlacesHalfAwayFromZero) {
  struct Case {
    const char* name;
    Decimal n, d;
    const char* want;
  };
  const Case cases[] = {
      {"exact", Decimal::FromInt(512), Decimal::FromInt(1000), "0.5120000000000000"},
      {"thirds truncate", Decimal::FromInt(1), Decimal::FromInt(3), "0.3333333333333333"},
      {"two thirds round up", Decimal::FromInt(2), Decimal::FromInt(3), "0.6666666666666667"},
      {"negative rounds away from zero", Decimal::FromInt(-2), Decimal::FromInt(3), "-0.6666666666666667"},
      {"negative divisor", Decimal::FromInt(2), Decimal::FromInt(-3), "-0.6666666666666667"},
      {"exact half at place 17", D("5", -17), Decimal::FromInt(1), "0.0000000000000001"},
      {"negative half at place 17", D("-5", -17), Decimal::FromInt(1), "-0.0000000000000001"},
      {"large exponents", D("1", 30), D("4", -10), "2500000000000000000000000000000000000000.0000000000000000"},
      {"tiny quotient rounds to zero", D("1", -20), Decimal::FromInt(1), "0.0000000000000000"},
      {"zero divisor gives zero", Decimal::FromInt(7), Decimal(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.n.Div(c.d).String(), c.want) << c.name;
}

TEST(DecimalTest, RoundHalfAwayFromZero) {
  struct Case {
    const char* name;
    Decimal v;
    std::int32_t places;
    const char* want;
  };
  const Case cases[] = {
      {"15 to tens", Decimal::FromInt(15), -1, "20"},
      {"-15 to tens", Decimal::FromInt(-15), -1, "-20"},
      {"14 to tens", Decimal::FromInt(14), -1, "10"},
      {"2.5 to units", Decimal::FromDouble(2.5), 0, "3"},
      {"-2.5 to units", Decimal::FromDouble(-2.5), 0, "-3"},
      {"12.345 to 2 places", Decimal::FromDouble(12.345), 2, "12.35"},
      {"finer than held is unchanged", Decimal::FromDouble(1.5), 4, "1.5"},
      {"1249 to hundreds", Decimal::FromInt(1249), -2, "1200"},
      {"place just above the digits", Decimal::FromInt(7), -1, "10"},
      {"place two above the digits", Decimal::FromInt(7), -2, "0"},
      {"-999 to thousands", Decimal::FromInt(-999), -3, "-1000"},
      // A place far above the value must not compute 10^places (seconds at -1e6, no end at -2e9).
      {"10^1000000 place", Decimal::FromDouble(123.5), -1000000, "0"},
      {"10^2000000000 place", Decimal::FromInt(-5), -2000000000, "0"},
      {"lowest place count", D("1", 400), std::numeric_limits<std::int32_t>::min(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Round(c.places).String(), c.want) << c.name;
}

TEST(DecimalTest, NearestDouble) {
  struct Case {
    const char* name;
    Decimal v;
    double want;
  };
  const Case cases[] = {
      {"5.1", D("51", -1), 5.1},
      {"uint64 max", Decimal::FromUint(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0},
      {"long coefficient", D("12345678901234567891", -20), 0.12345678901234567891},
      {"beyond 10^22", D("3", 30), 3e30},
      {"far below 10^-22", D("7", -300), 7e-300},
      {"overflow is infinite", D("1", 400), HUGE_VAL},
      {"negative overflow", D("-1", 400), -HUGE_VAL},
      {"underflow is zero", D("1", -400), 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.ToDouble(), c.want) << c.name;
}

}  // namespace
