#pragma once

#include "models/tag.h"
#include "utils/offset_list.h"

namespace utils {

// Tags ordered by Offset, as read planning sorts them.
using TagList = OffsetList<models::Tag>;

}  // namespace utils
