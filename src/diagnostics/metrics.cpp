/*
 * Implements the process-wide registry. Counter sets are stored behind unique_ptr in two sorted
 * maps, one keyed by line path and one by device id; each set is created on first lookup and never
 * removed. Optional sets of current keys filter what Lines and Devices return. A single mutex
 * guards the maps and the key sets, while the counters themselves are updated without it.
 */
#include "diagnostics/metrics.h"

namespace diagnostics {

Metrics& Metrics::Global() {
  static Metrics* metrics = new Metrics();  // never destroyed: poll jobs may outlive static destruction
  return *metrics;
}

// Line counters are created with history kept; device counters are created without it.
Counters& Metrics::Line(std::string_view devPath) { return find_or_add(lines_, devPath, true); }

Counters& Metrics::Device(std::string_view id) { return find_or_add(devices_, id, false); }

void Metrics::SetCurrent(const std::vector<std::string>& lines, const std::vector<std::string>& devices) {
  // The key sets are built before the lock is taken, so the lock is held only for the swap. After
  // the first call the optional stays engaged, so passing an empty vector hides every entry.
  Keys l(lines.begin(), lines.end());
  Keys d(devices.begin(), devices.end());
  std::lock_guard lock(mu_);
  currentLines_ = std::move(l);
  currentDevices_ = std::move(d);
}

std::vector<std::pair<std::string, const Counters*>> Metrics::Lines() const { return list(lines_, currentLines_); }

std::vector<std::pair<std::string, const Counters*>> Metrics::Devices() const {
  return list(devices_, currentDevices_);
}

Counters& Metrics::find_or_add(Table& table, std::string_view key, bool keepHistory) {
  std::lock_guard lock(mu_);
  auto it = table.find(key);
  // With std::less<>, the lookup works on the string_view directly; a std::string is made only
  // when a new entry is inserted.
  if (it == table.end()) it = table.emplace(std::string(key), std::make_unique<Counters>(keepHistory)).first;
  return *it->second;
}

std::vector<std::pair<std::string, const Counters*>> Metrics::list(const Table& table,
                                                                  const std::optional<Keys>& current) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, const Counters*>> out;
  out.reserve(table.size());
  for (const auto& [key, counters] : table) {
    // std::map iterates in key order, so the returned view is sorted by key; find_counters in the
    // renderer binary-searches it and relies on that order.
    if (!current || current->count(key) != 0) out.emplace_back(key, counters.get());
  }
  return out;
}

}  // namespace diagnostics
