#pragma once
// The proxy a dial goes through, taken from the usual environment variables: HTTPS_PROXY for wss
// and HTTP_PROXY for ws addresses (the lower-case names when the upper-case ones are unset or
// empty), unless NO_PROXY names the host. Only HTTP proxies are spoken to (HTTP CONNECT).
//
// NO_PROXY: comma-separated entries; "*" exempts every host; "name" or ".name" exempts the name and
// every name below it; an address, or a network in CIDR form (10.0.0.0/8), exempts the addresses it
// covers; an entry may end in ":port" to apply to that port only.

#include "utils/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace websocket {

struct Proxy {
  std::string host;           // without IPv6 brackets
  std::string port;
  std::string authorization;  // "Basic ..." from the proxy address's user and password; "" without
  // The proxy as it may be shown in errors: host and port only, never the credentials.
  std::string Shown() const;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// nullopt: dial directly. An error: the variable names no usable proxy (its text never carries the
// proxy's password). `env` defaults to the process environment.
utils::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host, std::string_view port,
                                             const EnvLookup& env = {});

}  // namespace websocket
