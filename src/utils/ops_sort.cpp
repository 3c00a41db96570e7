/*
 * Copies the operations, then sorts the copy in place by Offset through OpList.
 */
#include "utils/ops_sort.h"

namespace utils {

std::vector<models::Op> SortOpByOffset(const std::vector<models::Op>& ops) {
  std::vector<models::Op> sorted = ops;
  OpList(sorted).Sort();
  return sorted;
}

}  // namespace utils
