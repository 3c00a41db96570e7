#pragma once
// The "any value" of records and of values handed between layers.

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace json {

// monostate is JSON null / absent. A JSON number read into an Any becomes a double, a string a
// std::string, true/false a bool, and arrays and objects stay a boost::json::value (an object is a
// map: written with its keys in ascending byte order). The exact integer and float kinds are what a
// driver hands over (decoded registers); the writer and the value shaping keep them apart.
using Any = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                         std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double,
                         std::string, boost::json::value>;

inline bool is_null(const Any& a) { return std::holds_alternative<std::monostate>(a); }

}  // namespace json
