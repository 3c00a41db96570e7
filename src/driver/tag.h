#pragma once
// The publishing-side view of a tag: only what shaping a value needs. It is read from the JSON form
// of whatever tag description a driver hands over with a point.

#include "utils/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace models {
struct Tag;
}

namespace driver {

// Linear scaling from a raw range ("minRaw".."maxRaw") to a value range ("minValue".."maxValue").
struct TagValue {
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"
};

// Valid range (both ends included) and what to do with a value outside it.
struct Range {
  std::optional<double> MinValue;     // "minValue"
  std::optional<double> MaxValue;     // "maxValue"
  std::optional<std::string> Active;  // "active": "fixed", "boundary" or "discard"
  std::optional<double> FixedValue;   // "fixedValue": the replacement under "fixed"
};

// Every member but ID and Name is optional: absent or JSON null.
struct Tag {
  std::string ID;                            // "id": key of the value in the payload
  std::string Name;                          // "name"
  std::optional<driver::TagValue> TagValue;  // "tagValue"
  std::optional<std::int32_t> Fixed;         // "fixed": decimals to round to, negative allowed
  std::optional<double> Mod;                 // "mod": multiplier applied last
  std::optional<driver::Range> Range;        // "range"
};

// A tag description read once, for drivers that publish the same tags on every poll. Publishing a
// field that carries a PreparedTag gives exactly what publishing the tag's JSON form would give,
// warnings included: the outcome of writing and reading that form is kept, not just the success.
struct PreparedTag {
  enum class Fault { kNone, kWrite, kRead };
  Fault fault = Fault::kNone;  // kWrite: the description has no JSON form; kRead: it does not fit Tag
  std::string error;           // the fault's text
  Tag tag;                     // valid when fault is kNone
};

// Reading the JSON form: unknown members are ignored; a member of the wrong JSON type (a "fixed" that is
// not an integer literal within 32 bits, a "mod" text, a "range" that is no object, ...) is a kRead fault.
//
// Prepares a configured tag from its JSON form (the form written by models::WriteJson). Its decoded
// Value is part of that form but never of Tag: prepare before decoding, while Value is empty, and hand
// the value over in the field instead.
std::shared_ptr<const PreparedTag> PrepareTag(const models::Tag& tag);
std::shared_ptr<const PreparedTag> PrepareTag(const boost::json::value& json);
// The same from the text models::WriteJson wrote for the tag, for a caller that has it already.
std::shared_ptr<const PreparedTag> PrepareTagForm(std::string_view form);

}  // namespace driver
