#pragma once
// The status page served at "/": one self-contained HTML document (inline style and script, nothing
// fetched from elsewhere, as gateways are often offline) that reads /status.json every 2 s and
// redraws itself, and /trends.json every 10 s for its plots of the last ten minutes (inline SVG).

#include <string_view>

namespace diagnostics {

std::string_view StatusPageHtml();

}  // namespace diagnostics
