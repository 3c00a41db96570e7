#pragma once
// How one outgoing link uses TLS. All links start with TLS off; with it on, the peer's certificate
// chain and name are checked against `ca` (the system's trust store when empty) unless `insecure`.

#include <string>

namespace tls {

struct Options {
  bool enabled = false;
  std::string ca;        // PEM file of trusted CA certificates; empty: the system's trust store
  std::string cert;      // PEM client certificate (chain), sent when the peer asks for one
  std::string key;       // PEM private key of `cert`; never logged, only its path appears in errors
  bool insecure = false; // accept any certificate and name: a warning is logged at every connect
};

}  // namespace tls
