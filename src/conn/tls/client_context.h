#pragma once
// OpenSSL set-up shared by the links that speak TLS through OpenSSL directly: trust, client
// certificate and verification on a context, the peer's name on a session, and the reason a
// handshake failed in words a reader can act on ("certificate has expired", "hostname mismatch").

#include "conn/tls/tls_options.h"
#include "utils/result.h"

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace tls {

// Loads the trust (CA file or the system store), the client certificate and key, and turns peer
// verification on (off with `insecure`). Errors name the file, never its content.
utils::Status ConfigureClient(SSL_CTX* ctx, const Options& options);

// Asks for `host` by name (SNI, not for an address literal) and requires the certificate to match
// it: a DNS name for names, an IP entry for addresses. Nothing is required with `insecure`.
utils::Status PrepareSession(SSL* ssl, std::string_view host, const Options& options);

// Requires every session of `ctx` to present a certificate for `host` (as PrepareSession does), for
// client libraries that hand out only their context. Nothing is required with `insecure`.
utils::Status RequireName(SSL_CTX* ctx, std::string_view host, const Options& options);

// Why a handshake on `ssl` failed: the certificate check's own reason when it rejected the peer,
// otherwise the oldest queued OpenSSL error, otherwise `fallback`. Clears the thread's error queue.
std::string HandshakeFailure(const SSL* ssl, std::string_view fallback);

// HandshakeFailure for a non-blocking SSL_connect that stopped with SSL_get_error's `sslError` (not
// a WANT_READ or WANT_WRITE): its fallback says whether the peer ended the connection.
std::string HandshakeStopped(const SSL* ssl, int sslError);

// The oldest queued OpenSSL error as text (queue cleared), or `fallback` when there is none.
std::string LastError(std::string_view fallback);

// Logs, on the process-wide logger, that `link` does not check its peer. Called at every connect
// made with `insecure`.
void WarnInsecure(std::string_view link);

}  // namespace tls
