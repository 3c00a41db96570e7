#pragma once
// Points of the outage tests: one field per point, the device and time readable back from the
// published JSON.

#include "driver/point.h"
#include "driver/tag.h"
#include "models/tag.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace spooltest {

using Times = std::map<std::string, std::vector<std::int64_t>>;  // device → times

inline driver::Point MakePoint(const std::string& device, std::int64_t time) {
  static const auto tag = [] {
    models::Tag t;
    t.ID = "v";
    t.Name = "V";
    t.DataType = "UInt16BE";
    return driver::PrepareTag(t);
  }();
  driver::Point p;
  p.ID = device;
  p.UnixTime = time;
  p.Fields.push_back({tag, static_cast<std::uint16_t>(time % 60000)});
  return p;
}

// (id, time) of a published point; nullopt for anything else.
inline std::optional<std::pair<std::string, std::int64_t>> ReadPoint(const std::string& payload) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  if (!o.contains("id") || !o.contains("time") || !o.at("id").is_string() || !o.at("time").is_int64()) {
    return std::nullopt;
  }
  return std::make_pair(std::string(o.at("id").as_string()), o.at("time").as_int64());
}

}  // namespace spooltest
