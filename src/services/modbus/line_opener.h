#pragma once
// Opens serial lines of a start in parallel and stores each opened handler in the start's pool.

#include "services/modbus/driver_start.h"

#include <functional>
#include <string>
#include <vector>

namespace services {

// Opens every line of `paths` on a task of its own and returns once all attempts have ended.
// A failure is handed to `failed` with the path and the error text; the pool gets no entry for it.
void openLines(DriverStart& start, const std::vector<std::string>& paths,
               const std::function<void(const std::string& path, const std::string& error)>& failed);

}  // namespace services
