#pragma once

#include "models/command.h"
#include "utils/offset_list.h"

#include <vector>

namespace utils {

// Write operations ordered by Offset, as write planning sorts them.
using OpList = OffsetList<models::Op>;

// A copy of `ops` sorted by Offset, ascending (not stable); `ops` is left as it was.
std::vector<models::Op> SortOpByOffset(const std::vector<models::Op>& ops);

}  // namespace utils
