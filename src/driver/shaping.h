#pragma once
// Shaping a raw number by its tag: linear scaling, rounding, multiplier, then the valid range. All in
// exact base-10 arithmetic; the configured doubles enter by their shortest decimal form.

#include "decimal/decimal.h"
#include "driver/tag.h"

#include <optional>

namespace driver {

// Scaling by TagValue (clamping to the raw range only when the scaling cannot apply: a bound missing,
// or MinRaw equal to MaxRaw; otherwise a raw value outside the raw range extrapolates), then rounding
// to Fixed places, then multiplying by Mod.
decimal::Decimal convertValue(const Tag& tag, const decimal::Decimal& raw);

// The value as the nearest double, or nullopt to drop the field. Outside [MinValue, MaxValue] (both
// inclusive, exact comparison) Active decides: "fixed" gives FixedValue (when present), "boundary" the
// crossed end, "discard" drops; anything else, or a range missing MinValue, MaxValue or Active, keeps
// the value.
std::optional<double> convertRange(const std::optional<Range>& range, const decimal::Decimal& value);

}  // namespace driver
