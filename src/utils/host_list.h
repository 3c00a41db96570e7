#pragma once
// A broker address as the settings give it: one node, or several separated by commas, each `host`,
// `host:port`, `[v6]` or `[v6]:port` (a bare IPv6 address, with its colons, takes the default
// port). Plain parsing, no lookup.

#include "utils/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace utils {

struct HostPort {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  int port = 0;

  // "host:port", "[v6]:port": how logs and status pages name the node.
  std::string Text() const;
  bool operator==(const HostPort&) const = default;
};

// The nodes of `text` in the order given; spaces around an entry are ignored. An entry that is
// empty, has a port outside 1-65535 or is not a host name or address fails the whole list, the error
// naming it: 条目 "host:99999" 无效,端口应为 1-65535 的整数; 第2个条目为空.
Result<std::vector<HostPort>> ParseHostList(std::string_view text, int defaultPort);

}  // namespace utils
