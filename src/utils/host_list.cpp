/*
 * Splits a comma-separated broker list into host and port pairs, checking each entry on its own.
 * ParseHostList cuts the text at commas and trims each piece. ParseEntry splits off a port after a
 * closing bracket or a single colon, checks the host as a name or as IPv6 text, and checks the
 * port as 1-65535. The first bad entry ends the whole parse with an error naming that entry or its
 * position.
 */
#include "utils/host_list.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace utils {
namespace {

bool NameChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

// Letters, digits, dots, hyphens and underscores: host names and IPv4 addresses.
bool IsName(std::string_view s) {
  // An empty host, as in ":8080", fails here.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return NameChar(c); });
}

// Hex digits and colons, an IPv4 tail and a zone after '%': what may stand between brackets.
bool IsV6(std::string_view s) {
  // Only characters are checked: before '%' there must be a colon and only hex digits, colons and
  // dots. The zone after '%' must pass IsName, so "fe80::1%eth0" passes and "fe80::1%" fails.
  const std::size_t zone = s.find('%');
  const std::string_view address = s.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return false;
  const bool digits = std::all_of(address.begin(), address.end(),
                                  [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  return digits && (zone == std::string_view::npos || IsName(s.substr(zone + 1)));
}

std::string_view Trim(std::string_view s) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error Bad(std::string_view entry, std::string_view why) {
  return Err("条目 \"" + std::string(entry) + "\" 无效," + std::string(why));
}

Result<HostPort> ParseEntry(std::string_view entry, int defaultPort, int position) {
  // Positions count from 1, so a list starting with a comma fails as entry 1.
  if (entry.empty()) return Err("第" + std::to_string(position) + "个条目为空");
  std::string_view host = entry;
  std::string_view port;
  bool hasPort = false;
  bool bracketed = false;
  if (entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return Bad(entry, "缺少 ]");
    host = entry.substr(1, close - 1);
    bracketed = true;
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Bad(entry, "] 后应为 :端口");
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const std::size_t colon = entry.find(':');
             colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon splits host from port: "broker:1883" gives the port text "1883". With two
    // or more colons the whole entry stays the host.
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    hasPort = true;
  }
  // Without brackets, several colons can only be an IPv6 address on the default port.
  const bool v6 = bracketed || host.find(':') != std::string_view::npos;
  if (v6 ? !IsV6(host) : !IsName(host)) return Bad(entry, "不是主机名或地址");
  int number = defaultPort;
  if (hasPort) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      return Bad(entry, "端口应为 1-65535 的整数");
    }
  }
  return HostPort{std::string(host), number};
}

}  // namespace

std::string HostPort::Text() const {
  // Puts the brackets back on IPv6 hosts so the port's colon stays apart: "::1" on port 1883 reads
  // "[::1]:1883".
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

Result<std::vector<HostPort>> ParseHostList(std::string_view text, int defaultPort) {
  std::vector<HostPort> nodes;
  while (true) {
    const std::size_t comma = text.find(',');
    // For the last entry comma is npos, and substr(0, npos) takes the rest. A trailing comma
    // therefore leaves an empty final entry, which fails.
    auto node = ParseEntry(Trim(text.substr(0, comma)), defaultPort, static_cast<int>(nodes.size()) + 1);
    if (!node) return node.failure();
    nodes.push_back(std::move(*node));
    if (comma == std::string_view::npos) return nodes;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace utils
