#pragma once
// A TLS handshake made only to learn why another client's handshake failed: client libraries such
// as the MQTT and AMQP ones report "connect failure" or "peer verify failed" without the reason,
// while OpenSSL's own check tells an expired certificate from an unknown issuer or a wrong name.

#include "conn/tls/tls_options.h"
#include "utils/result.h"

#include <chrono>
#include <string>

namespace tls {

// Connects to host:port, shakes hands with `options` and hangs up, all within `timeout`. Success:
// the handshake passes (so the other client failed for another reason). Error: the reason, e.g.
// "certificate verify failed: certificate has expired", "connect: Connection refused".
utils::Status Probe(const std::string& host, int port, const Options& options, std::chrono::milliseconds timeout);

}  // namespace tls
