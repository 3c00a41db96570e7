/*
 * Turns a tag's raw reading into the published number in two steps that callers chain.
 * convertValue scales by the TagValue ranges, rounds to Fixed places and multiplies by Mod, all on
 * Decimal. convertRange then applies the tag's valid range to that result and either converts it
 * to a double or drops it.
 */
#include "driver/shaping.h"

namespace driver {

using decimal::Decimal;

Decimal convertValue(const Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const TagValue& tv = *tag.TagValue;
    if (tv.MinRaw && raw < Decimal::FromDouble(*tv.MinRaw)) v = Decimal::FromDouble(*tv.MinRaw);
    if (tv.MaxRaw && v > Decimal::FromDouble(*tv.MaxRaw)) v = Decimal::FromDouble(*tv.MaxRaw);
    // The MaxRaw != MinRaw test keeps the divisor nonzero. With MinRaw 0, MaxRaw 4000, MinValue 4
    // and MaxValue 20, a raw 1000 gives 1000/4000*16+4 = 8. A raw 5000 gives 24, past MaxValue,
    // because the clamped v is overwritten here.
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue && *tv.MaxRaw != *tv.MinRaw) {
      const Decimal minRaw = Decimal::FromDouble(*tv.MinRaw);
      const Decimal maxRaw = Decimal::FromDouble(*tv.MaxRaw);
      const Decimal minValue = Decimal::FromDouble(*tv.MinValue);
      const Decimal maxValue = Decimal::FromDouble(*tv.MaxValue);
      // From raw itself, not the clamped value: outside the raw range extrapolates.
      v = (raw - minRaw).Div(maxRaw - minRaw) * (maxValue - minValue) + minValue;
    }
  }
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  // After the rounding, so the result may carry more places than Fixed.
  if (tag.Mod) v = v * Decimal::FromDouble(*tag.Mod);
  return v;
}

std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& value) {
  const double d = value.ToDouble();
  if (!range || !range->MinValue || !range->MaxValue || !range->Active) return d;
  const Decimal min = Decimal::FromDouble(*range->MinValue);
  const Decimal max = Decimal::FromDouble(*range->MaxValue);
  // Both ends are compared on the Decimal, before the conversion to double, so a value that passes
  // MaxValue by less than a double can show still counts as outside.
  const bool below = value < min;
  const bool above = value > max;
  if (!below && !above) return d;
  const std::string& active = *range->Active;
  if (active == "fixed") return range->FixedValue ? *range->FixedValue : d;
  if (active == "boundary") return below ? *range->MinValue : *range->MaxValue;
  if (active == "discard") return std::nullopt;
  return d;
}

}  // namespace driver
