#pragma once
// Process-wide registry of per-line (keyed by serial device path) and per-device (keyed by device
// id) counters.
//
// Look a counter set up once (e.g. when a poll job or a line handler is built) and keep the
// reference: the lookup takes a lock, the increments afterwards do not. A counter set, once made,
// lives as long as the process (its address never changes), so a reference may be kept across
// reloads; entries are never removed, a reload with the same ids finds the same counters. What is
// listed for rendering follows the configuration in force (SetCurrent): a device or line taken out
// by a reload stops being shown (its last figures would otherwise read as live), and shows again,
// with its counts, when a later configuration brings it back.

#include "diagnostics/counters.h"
#include "diagnostics/spool_counters.h"
#include "diagnostics/uplink_traffic.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diagnostics {

class Metrics {
 public:
  // The registry of this process.
  static Metrics& Global();

  // A line's counters keep its last ten minutes of requests too (Counters::History).
  Counters& Line(std::string_view devPath);
  Counters& Device(std::string_view id);
  // The store-and-forward spool's counters (one spool per process).
  SpoolCounters& Spool() { return spool_; }
  const SpoolCounters& Spool() const { return spool_; }
  // What the broker connection carries (one uplink per process).
  UplinkTraffic& Uplink() { return uplink_; }
  const UplinkTraffic& Uplink() const { return uplink_; }

  // The lines and devices of the configuration in force; until the first call every entry is current.
  void SetCurrent(const std::vector<std::string>& lines, const std::vector<std::string>& devices);

  // Stable (key, counters) views sorted by key, of the current entries, for rendering.
  std::vector<std::pair<std::string, const Counters*>> Lines() const;
  std::vector<std::pair<std::string, const Counters*>> Devices() const;

 private:
  using Table = std::map<std::string, std::unique_ptr<Counters>, std::less<>>;
  using Keys = std::set<std::string, std::less<>>;
  Counters& find_or_add(Table& table, std::string_view key, bool keepHistory);
  std::vector<std::pair<std::string, const Counters*>> list(const Table& table, const std::optional<Keys>& current) const;

  mutable std::mutex mu_;
  Table lines_;    // guarded by mu_ (the Counters pointed to are atomic and need no lock)
  Table devices_;  // guarded by mu_
  std::optional<Keys> currentLines_;    // guarded by mu_; empty optional: all are current
  std::optional<Keys> currentDevices_;  // guarded by mu_
  SpoolCounters spool_;  // atomic counters, no lock
  UplinkTraffic uplink_;  // atomic counters, no lock
};

}  // namespace diagnostics
