/*
 * Turns a device's serial path into a LineAddress: a known scheme prefix picks the TCP kind and
 * the rest is split into host and port, while any other text is kept unchanged as a serial device
 * path. TransportName and HostPort turn a parsed line back into text.
 */
#include "rtu/line_address.h"

#include <charconv>

namespace rtu {

std::string_view TransportName(LineKind kind) {
  switch (kind) {
    case LineKind::kRtuOverTcp: return "rtu+tcp";
    case LineKind::kAsciiOverTcp: return "ascii+tcp";
    case LineKind::kModbusTcp: return "tcp";
    case LineKind::kSerial: break;
  }
  return "serial";
}

utils::Result<LineAddress> ParseLineAddress(std::string_view address) {
  LineAddress line;
  std::string_view rest;
  if (address.starts_with("rtu+tcp://")) {
    line.Kind = LineKind::kRtuOverTcp;
    // The offsets are the lengths of the prefixes just matched, 10, 12 and 6 characters.
    rest = address.substr(10);
  } else if (address.starts_with("ascii+tcp://")) {
    line.Kind = LineKind::kAsciiOverTcp;
    rest = address.substr(12);
  } else if (address.starts_with("tcp://")) {
    line.Kind = LineKind::kModbusTcp;
    rest = address.substr(6);
  } else {
    line.Path = std::string(address);
    return line;
  }
  auto bad = [&](const char* why) {
    return utils::Err("tcp: address '" + std::string(address) + "' " + why + " (want HOST:PORT, [IPV6]:PORT)");
  };
  std::string_view host, port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("has no closing bracket");
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return bad("has no port");
    port = rest.substr(1);
  } else {
    // The last colon splits host from port, so a leftover colon in the host means an IPv6 address
    // written without brackets, as in "::1:502".
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("has no port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("needs brackets around an IPv6 host");
  }
  if (host.empty()) return bad("has no host");
  unsigned value = 0;
  // The whole port text must parse: "502x" stops early and fails the end check, and a value too
  // large for unsigned sets ec.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return bad("has no port 1-65535");
  }
  line.Host = std::string(host);
  line.Port = static_cast<std::uint16_t>(value);
  return line;
}

std::string HostPort(const std::string& host, std::uint16_t port) {
  const std::string p = std::to_string(port);
  // Brackets go around any host holding a colon, so the text parses back to the same host.
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

}  // namespace rtu
