#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace utils {

// A view of a list of records (tags or write operations) as a sortable sequence ordered by
// `Offset` alone. Records with equal offsets end up in no defined order after Sort.
template <class Record>
class OffsetList {
 public:
  explicit OffsetList(std::vector<Record>& records) : records_(records) {}

  std::size_t Len() const { return records_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return records_[i].Offset < records_[j].Offset; }
  void Swap(std::size_t i, std::size_t j) { std::swap(records_[i], records_[j]); }

  // Ascending by Offset; not stable.
  void Sort() {
    std::sort(records_.begin(), records_.end(),
              [](const Record& a, const Record& b) { return a.Offset < b.Offset; });
  }

 private:
  std::vector<Record>& records_;
};

}  // namespace utils
