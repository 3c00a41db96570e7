#pragma once
// Which proxy a connection to the platform goes through: one decision for the REST client and the
// control channel alike, taken from the usual environment variables. HTTPS_PROXY for https and wss
// addresses, HTTP_PROXY for http and ws (the lower-case names when the upper-case ones are unset
// or empty). Only HTTP proxies are spoken to.
//
// Never through a proxy: "localhost" and names below it, and loopback addresses (127.0.0.0/8,
// ::1): a proxy elsewhere cannot reach this machine's own services.
//
// NO_PROXY (or no_proxy): comma-separated entries; "*" exempts every host; "name" or ".name"
// exempts the name and every name below it; an address, or a network in CIDR form (10.0.0.0/8),
// exempts the addresses it covers; an entry may end in ":port" to apply to that port only.

#include "utils/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

struct Proxy {
  std::string host;           // without IPv6 brackets
  std::string port;
  std::string user;           // from the proxy address, percent-decoded; "" without
  std::string password;
  std::string authorization;  // "Basic ..." from user and password; "" without
  // The proxy as it may be shown in errors: host and port only, never the credentials.
  std::string Shown() const;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy for a connection to `host` (a name, or an address without brackets) and `port`, over
// TLS when `secure`. nullopt: connect directly. An error: the variable names no usable proxy (its
// text never carries the proxy's password). `env` defaults to the process environment.
utils::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host, std::string_view port,
                                             const EnvLookup& env = {});

}  // namespace proxy
