#pragma once
// The status page served at "/": one self-contained HTML document (inline style and script, nothing
// fetched from elsewhere, as gateways are often offline) that reads /status.json every 2 s and
// redraws itself.

#include <string_view>

namespace diagnostics {

std::string_view StatusPageHtml();

}  // namespace diagnostics
