/*
 * Decides whether a connection to a host goes through an HTTP proxy, and which one. ProxyFor reads
 * the scheme's proxy variable through an injectable lookup. It returns no proxy when that variable
 * is unset, when the target is this machine, or when a NO_PROXY entry covers the host and port.
 * Otherwise it parses the variable as a URL, accepts only http, defaults the port to 80 and builds
 * a Basic authorization value from any user info. The helpers before it do the case folding,
 * trimming, base64 and address-range matching those steps need.
 */
#include "conn/proxy/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace proxy {

namespace {

// The default lookup: an unset variable gives nullopt, and a set but empty one gives "", which
// variable() treats the same as unset.
std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The first of NAME, name that is set and not empty.
std::string variable(const EnvLookup& env, const std::string& upperName) {
  // Values come back trimmed, and a value of only spaces counts as unset, so HTTPS_PROXY=" " falls
  // through to https_proxy.
  if (auto v = env(upperName); v && !trim(*v).empty()) return trim(*v);
  if (auto v = env(lower(upperName)); v && !trim(*v).empty()) return trim(*v);
  return "";
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four digits; "user:pw" (7 bytes) fills two groups, then
  // its last byte takes the "==" branch, 12 characters in all.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// True when the address `host` lies in the network `cidr` ("10.0.0.0/8", "::1/128").
bool in_network(const boost::asio::ip::address& host, std::string_view cidr) {
  const auto slash = cidr.find('/');
  boost::system::error_code ec;
  const auto net = boost::asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec || net.is_v4() != host.is_v4()) return false;
  // The prefix length must be decimal digits only; over 128 fails at once, and over the address's
  // own width (32 for IPv4) fails below.
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  auto bytes = [](const boost::asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  const auto h = bytes(host);
  const auto n = bytes(net);
  if (bits > static_cast<int>(h.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((h[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// This machine itself: "localhost", a name below it, or a loopback address (also in its IPv4-mapped
// IPv6 form).
bool loopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool exempt(const std::string& noProxy, const std::string& host, std::string_view port) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  const bool isAddress = !ec;
  std::size_t pos = 0;
  // The `<=` lets the last entry, after the final comma, be read; empty entries such as those from
  // ",," are skipped below.
  while (pos <= noProxy.size()) {
    std::size_t end = noProxy.find(',', pos);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = lower(trim(std::string_view(noProxy).substr(pos, end - pos)));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional ":port" (an IPv6 entry carries its port after a closing bracket).
    std::string entryPort;
    // "[::1]:8883" gives entry ::1 and port 8883; a bare IPv6 address has several colons and is
    // not split, while "host:1883" splits at its one colon.
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // A port is compared as text with the target's port.
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.find('/') != std::string::npos) {
      if (isAddress && in_network(address, entry)) return true;
      continue;
    }
    // An address target matches only address or network entries, never a name suffix; an entry
    // that does not parse as an address is passed over.
    if (isAddress) {
      const auto e = boost::asio::ip::make_address(entry, ec);
      if (!ec && e == address) return true;
      continue;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    // A suffix must start at a dot: entry example.com exempts a.example.com but not
    // badexample.com.
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

}  // namespace

std::string Proxy::Shown() const {
  // IPv6 hosts get their brackets back: host ::1 with port 3128 shows as [::1]:3128.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

utils::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host, std::string_view port,
                                             const EnvLookup& envIn) {
  const EnvLookup env = envIn ? envIn : EnvLookup(process_env);
  std::string text = variable(env, secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (text.empty()) return std::optional<Proxy>();
  // The host is lowered here and each entry in exempt, so matching ignores case.
  const std::string name = lower(host);
  if (loopback(name) || exempt(variable(env, "NO_PROXY"), name, port)) return std::optional<Proxy>();

  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  // The variable's text is not repeated: it may hold the proxy's password.
  if (!parsed || parsed->host().empty()) return utils::Err("proxy: the proxy address cannot be parsed");
  if (lower(parsed->scheme()) != "http") {
    return utils::Err("proxy: scheme \"" + std::string(parsed->scheme()) + "\" is not supported (http only)");
  }
  Proxy p;
  p.host = parsed->host_address();
  p.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    p.user = parsed->user();
    p.password = parsed->password();
    // Only with user info in the URL; user "a" and password "b" give "Basic YTpi".
    p.authorization = "Basic " + base64(p.user + ":" + p.password);
  }
  return std::optional<Proxy>(std::move(p));
}

}  // namespace proxy
