/*
 * Turns the simulator's JSON device file into a SimConfig, checking types and ranges as it goes
 * and stopping at the first error. ParseSimConfig reads the top-level settings and then, for each
 * slave, calls ReadIds, ReadArea for the four areas, ReadFault and ReadWrites. Each helper gets a
 * path such as "slaves[2].holding[0]" so that its error message names the offending element. Keys
 * that are absent leave the defaults declared in sim_config.h in place.
 */
#include "sim_config.h"

#include <boost/json.hpp>

namespace rtusim {
namespace json = boost::json;
namespace {

// Integers of either sign and doubles all become double, and a boolean counts as 1 or 0, so
// "value": true works for coils.
utils::Result<double> Number(const json::value& v, const std::string& where) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (v.is_bool()) return v.get_bool() ? 1.0 : 0.0;
  return utils::Err(where + ": a number or a boolean is expected");
}

// Checks "counter", "ramp" and "random_walk" in that order. Each key that is present sets Kind and
// its fields, so when several appear the last one present wins, and fields it leaves unset keep
// the earlier key's values.
utils::Status ReadChange(const json::object& o, Entry& e, const std::string& where) {
  struct Kind {
    const char* key;
    Change change;
  } kinds[] = {{"counter", Change::kCounter}, {"ramp", Change::kRamp}, {"random_walk", Change::kRandomWalk}};
  for (const auto& k : kinds) {
    const json::value* change = o.if_contains(k.key);
    if (change == nullptr) continue;
    if (!change->is_object()) return utils::Err(where + "." + k.key + ": an object is expected");
    e.Kind = k.change;
    const auto& s = change->get_object();
    struct Field {
      const char* key;
      double* into;
    } fields[] = {{"start", &e.Start}, {"step", &e.Step}, {"min", &e.Min}, {"max", &e.Max}};
    // Max is reset for each kind: 1e18 leaves a counter unbounded in practice, while a ramp or
    // random walk tops out at 100 unless "max" is given. Either way this replaces the Entry
    // default of 65535.
    e.Max = 1e18;
    if (k.change == Change::kRamp || k.change == Change::kRandomWalk) e.Max = 100;
    for (const auto& f : fields) {
      if (const json::value* v = s.if_contains(f.key)) {
        auto n = Number(*v, where + "." + k.key + "." + f.key);
        if (!n) return utils::Err(n.error());
        *f.into = *n;
      }
    }
    // A ramp with no "start" begins at its minimum. For example, {"min": 20} starts at 20.
    if (k.change == Change::kRamp && !s.contains("start")) e.Start = e.Min;
    // This runs after every field is read, so {"min": 200} on a ramp fails against the default max
    // of 100.
    if (e.Min > e.Max) return utils::Err(where + "." + k.key + ": min is above max");
  }
  // "toggle": true overrides any kind chosen above. A false or non-boolean toggle is ignored.
  if (const json::value* t = o.if_contains("toggle"); t != nullptr && t->is_bool() && t->get_bool()) {
    e.Kind = Change::kToggle;
  }
  return {};
}

// An absent area gives an empty list. `registers` turns on the "type" and "order" keys, which are
// only read for holding and input areas.
utils::Result<std::vector<Entry>> ReadArea(const json::object& slave, const char* area, bool registers,
                                           const std::string& where) {
  std::vector<Entry> entries;
  const json::value* list = slave.if_contains(area);
  if (list == nullptr) return entries;
  if (!list->is_array()) return utils::Err(where + "." + area + ": an array is expected");
  for (std::size_t i = 0; i < list->get_array().size(); ++i) {
    const std::string at = where + "." + area + "[" + std::to_string(i) + "]";
    const json::value& item = list->get_array()[i];
    if (!item.is_object()) return utils::Err(at + ": an object is expected");
    const auto& o = item.get_object();
    Entry e;
    if (const json::value* off = o.if_contains("offset")) {
      // Only an int64 JSON value is accepted here, so 3.0 or a string is rejected even when it is
      // in range.
      if (!off->is_int64() || off->get_int64() < 0 || off->get_int64() > 65535) {
        return utils::Err(at + ".offset: 0 to 65535 expected");
      }
      e.Offset = static_cast<std::uint16_t>(off->get_int64());
    }
    if (registers) {
      if (const json::value* t = o.if_contains("type")) {
        // RegistersOf returning 0 marks a type name it does not know.
        if (!t->is_string() || RegistersOf(std::string(t->get_string())) == 0) {
          return utils::Err(at + ".type: one of uint16 int16 uint32 int32 float32 uint64 int64 float64");
        }
        e.Type = std::string(t->get_string());
      }
      if (const json::value* order = o.if_contains("order")) {
        // A non-string order becomes an empty string, which then fails the check below.
        const std::string s = order->is_string() ? std::string(order->get_string()) : "";
        if (s != "ABCD" && s != "CDAB" && s != "BADC" && s != "DCBA") {
          return utils::Err(at + ".order: one of ABCD CDAB BADC DCBA");
        }
        // ABCD sets neither flag, CDAB reverses the register order, BADC swaps the bytes within
        // each register, and DCBA does both.
        e.WordSwap = s == "CDAB" || s == "DCBA";
        e.ByteSwap = s == "BADC" || s == "DCBA";
      }
    }
    // "value" and "values" may appear together; "value" is placed first and the array follows it.
    if (const json::value* v = o.if_contains("value")) {
      auto n = Number(*v, at + ".value");
      if (!n) return utils::Err(n.error());
      e.Values.push_back(*n);
    }
    if (const json::value* vs = o.if_contains("values")) {
      if (!vs->is_array()) return utils::Err(at + ".values: an array is expected");
      for (const auto& v : vs->get_array()) {
        auto n = Number(v, at + ".values");
        if (!n) return utils::Err(n.error());
        e.Values.push_back(*n);
      }
    }
    // The change keys ("counter", "toggle", and so on) sit beside "offset" in the same item
    // object.
    if (auto changed = ReadChange(o, e, at); !changed) return utils::Err(changed.error());
    entries.push_back(std::move(e));
  }
  return entries;
}

// An absent "writes" object keeps the default store-all policy with the full 0..65535 range.
utils::Status ReadWrites(const json::object& slave, WritePolicy& w, const std::string& where) {
  const json::value* v = slave.if_contains("writes");
  if (v == nullptr) return {};
  if (!v->is_object()) return utils::Err(where + ".writes: an object is expected");
  const auto& o = v->get_object();
  if (const json::value* m = o.if_contains("mode")) {
    const std::string s = m->is_string() ? std::string(m->get_string()) : "";
    if (s == "store") w.Mode = WriteMode::kStore;
    else if (s == "ignore") w.Mode = WriteMode::kIgnore;
    else if (s == "clamp") w.Mode = WriteMode::kClamp;
    else return utils::Err(where + ".writes.mode: store, ignore or clamp");
  }
  // Each bound must be a non-negative int64 no greater than 65535.
  for (auto [key, out] : {std::pair<const char*, std::uint16_t*>{"min", &w.Min}, {"max", &w.Max}}) {
    const json::value* x = o.if_contains(key);
    if (x == nullptr) continue;
    if (!x->is_int64() || x->get_int64() < 0 || x->get_int64() > 65535) {
      return utils::Err(where + ".writes." + key + ": 0 to 65535 expected");
    }
    *out = static_cast<std::uint16_t>(x->get_int64());
  }
  // This compares the final values, so a lone "min" is checked against the default max of 65535.
  if (w.Min > w.Max) return utils::Err(where + ".writes: min above max");
  return {};
}

utils::Status ReadFault(const json::object& slave, Fault& f, const std::string& where) {
  const json::value* v = slave.if_contains("fault");
  if (v == nullptr) return {};
  if (!v->is_object()) return utils::Err(where + ".fault: an object is expected");
  const auto& o = v->get_object();
  if (const json::value* m = o.if_contains("mode")) {
    const std::string s = m->is_string() ? std::string(m->get_string()) : "";
    if (s == "none") f.Mode = FaultMode::kNone;
    else if (s == "no_answer") f.Mode = FaultMode::kNoAnswer;
    else if (s == "bad_crc") f.Mode = FaultMode::kBadCrc;
    else if (s == "exception") f.Mode = FaultMode::kException;
    else if (s == "garbage") f.Mode = FaultMode::kGarbage;
    else return utils::Err(where + ".fault.mode: none, no_answer, bad_crc, exception or garbage");
  }
  // The lambda writes into the int64 copies below, which start from the current Fault values, so a
  // missing key keeps its default.
  auto integer = [&](const char* key, std::int64_t lo, std::int64_t hi, std::int64_t& out) -> utils::Status {
    const json::value* x = o.if_contains(key);
    if (x == nullptr) return {};
    if (!x->is_int64() || x->get_int64() < lo || x->get_int64() > hi) {
      return utils::Err(where + ".fault." + key + ": " + std::to_string(lo) + " to " + std::to_string(hi) +
                        " expected");
    }
    out = x->get_int64();
    return {};
  };
  std::int64_t code = f.Code, delay = f.DelayMs, every = f.Every, length = static_cast<std::int64_t>(f.Length);
  // All four checks run before the loop looks at them, and the first failure in this order is
  // returned. The numeric fields are written back only when all four pass, but Mode has already
  // been set above.
  for (auto s : {integer("code", 1, 255, code), integer("delay_ms", 0, 600000, delay), integer("every", 1, 1000000, every),
                 integer("length", 1, 256, length)}) {
    if (!s) return s;
  }
  f.Code = static_cast<std::uint8_t>(code);
  f.DelayMs = static_cast<int>(delay);
  f.Every = static_cast<std::uint32_t>(every);
  f.Length = static_cast<std::size_t>(length);
  return {};
}

// "id" and "ids" may both be given and their results are appended together; duplicate ids are
// kept.
utils::Result<std::vector<std::uint8_t>> ReadIds(const json::object& slave, const std::string& where) {
  std::vector<std::uint8_t> ids;
  auto add = [&](const json::value& v) -> utils::Status {
    if (!v.is_int64() || v.get_int64() < 0 || v.get_int64() > 255) return utils::Err(where + ": slave ids are 0 to 255");
    ids.push_back(static_cast<std::uint8_t>(v.get_int64()));
    return {};
  };
  if (const json::value* id = slave.if_contains("id")) {
    if (auto s = add(*id); !s) return utils::Err(s.error());
  }
  if (const json::value* list = slave.if_contains("ids")) {
    if (list->is_array()) {
      for (const auto& v : list->get_array()) {
        if (auto s = add(v); !s) return utils::Err(s.error());
      }
    } else if (list->is_object() && list->get_object().contains("from") && list->get_object().contains("to")) {
      const auto& from = list->get_object().at("from");
      const auto& to = list->get_object().at("to");
      if (auto s = add(from); !s) return utils::Err(s.error());
      if (auto s = add(to); !s) return utils::Err(s.error());
      // This drops the "to" that was pushed only to validate it, so that back() is "from". For
      // {"from": 3, "to": 5} the list becomes 3, 4, 5; if "from" is greater than "to" only "from"
      // is kept.
      ids.pop_back();
      for (int id = ids.back() + 1; id <= to.get_int64(); ++id) ids.push_back(static_cast<std::uint8_t>(id));
    } else {
      return utils::Err(where + ".ids: a list or {\"from\": N, \"to\": M} expected");
    }
  }
  // An empty "ids" array with no "id" also ends up here.
  if (ids.empty()) return utils::Err(where + ": \"id\" or \"ids\" is required");
  return ids;
}

}  // namespace

int RegistersOf(const std::string& type) {
  if (type == "uint16" || type == "int16") return 1;
  if (type == "uint32" || type == "int32" || type == "float32") return 2;
  if (type == "uint64" || type == "int64" || type == "float64") return 4;
  return 0;
}

// The first error aborts the whole parse, so the caller never receives a partly filled config.
utils::Result<SimConfig> ParseSimConfig(const std::string& text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return utils::Err("config: " + ec.message());
  if (!doc.is_object()) return utils::Err("config: an object with \"slaves\" is expected");
  const auto& root = doc.get_object();
  SimConfig config;
  if (const json::value* t = root.if_contains("tick_ms")) {
    // Only an int64 of at least 1 is accepted; a value such as 1.5 is rejected.
    if (!t->is_int64() || t->get_int64() < 1) return utils::Err("config: tick_ms must be a positive integer");
    config.TickMs = static_cast<int>(t->get_int64());
  }
  // A seed that is not an int64 is silently ignored. A negative or oversized seed wraps modulo
  // 2^32 through the cast.
  if (const json::value* s = root.if_contains("seed"); s != nullptr && s->is_int64()) {
    config.Seed = static_cast<std::uint32_t>(s->get_int64());
  }
  const json::value* slaves = root.if_contains("slaves");
  if (slaves == nullptr || !slaves->is_array()) return utils::Err("config: \"slaves\" must be an array");
  for (std::size_t i = 0; i < slaves->get_array().size(); ++i) {
    const std::string where = "slaves[" + std::to_string(i) + "]";
    const json::value& v = slaves->get_array()[i];
    if (!v.is_object()) return utils::Err(where + ": an object is expected");
    const auto& o = v.get_object();
    SlaveConfig slave;
    auto ids = ReadIds(o, where);
    if (!ids) return utils::Err(ids.error());
    slave.Ids = std::move(*ids);
    // Coils and discrete inputs are bit areas, while holding and input registers are register
    // areas where type and order apply.
    struct Area {
      const char* key;
      bool registers;
      std::vector<Entry>* into;
    } areas[] = {{"coils", false, &slave.Coils},
                 {"discrete", false, &slave.Discrete},
                 {"holding", true, &slave.Holding},
                 {"input", true, &slave.Input}};
    for (const auto& a : areas) {
      auto entries = ReadArea(o, a.key, a.registers, where);
      if (!entries) return utils::Err(entries.error());
      *a.into = std::move(*entries);
    }
    if (auto f = ReadFault(o, slave.Faults, where); !f) return utils::Err(f.error());
    if (auto w = ReadWrites(o, slave.Writes, where); !w) return utils::Err(w.error());
    config.Slaves.push_back(std::move(slave));
  }
  return config;
}

}  // namespace rtusim
