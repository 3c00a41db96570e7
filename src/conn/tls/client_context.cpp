/*
 * Sets up OpenSSL client contexts and sessions for the TLS links and turns OpenSSL failures into
 * readable text. ConfigureClient prepares a context once (protocol floor, trust, optional client
 * certificate). PrepareSession or RequireName then pins the peer's name. After a failed handshake,
 * HandshakeFailure or HandshakeStopped reports why. Every path that returns an OpenSSL reason goes
 * through LastError, which empties the thread's error queue so the next failure is not blamed on
 * an older error.
 */
#include "conn/tls/client_context.h"

#include "logger/logger.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace tls {

// Reads the oldest code first, then drops any later ones, so a queue left over from one call
// cannot leak into the next message. ERR_error_string_n truncates to the 256-byte buffer.
std::string LastError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

utils::Status ConfigureClient(SSL_CTX* ctx, const Options& options) {
  // Empties the queue first so LastError below reports only errors raised by this configuration.
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (options.insecure) {
    // With `insecure` no CA store is loaded at all, so a missing or unreadable CA file cannot fail
    // here.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    const int loaded = options.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                          : SSL_CTX_load_verify_locations(ctx, options.ca.c_str(), nullptr);
    if (loaded != 1) {
      return utils::Err("tls: cannot load CA file \"" + options.ca + "\": " + LastError("unreadable"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!options.cert.empty() || !options.key.empty()) {
    // Exactly one of cert and key is refused rather than silently ignored.
    if (options.cert.empty() || options.key.empty()) {
      return utils::Err("tls: a client certificate needs both cert and key");
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert.c_str()) != 1) {
      return utils::Err("tls: cannot load certificate \"" + options.cert + "\": " + LastError("unreadable"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return utils::Err("tls: cannot load key \"" + options.key + "\": " + LastError("unreadable"));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return utils::Err("tls: key \"" + options.key + "\" does not belong to certificate \"" + options.cert + "\"");
    }
  }
  return {};
}

namespace {

bool is_address(const std::string& host) {
  // 16 bytes holds an IPv6 address, the larger of the two forms inet_pton may write.
  unsigned char raw[16];
  return inet_pton(AF_INET, host.c_str(), raw) == 1 || inet_pton(AF_INET6, host.c_str(), raw) == 1;
}

utils::Status require_name(X509_VERIFY_PARAM* param, const std::string& host) {
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address literal must match an IP entry in the certificate, not a DNS name, so the two need
  // different setters.
  const int set = is_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return utils::Err("tls: cannot check the name \"" + host + "\"");
  return {};
}

}  // namespace

utils::Status PrepareSession(SSL* ssl, std::string_view host, const Options& options) {
  const std::string name(host);
  // SNI is still sent with `insecure`; only the name requirement below is skipped.
  if (!is_address(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return utils::Err("tls: cannot set the server name: " + LastError("bad name"));
  }
  if (options.insecure) return {};
  return require_name(SSL_get0_param(ssl), name);
}

utils::Status RequireName(SSL_CTX* ctx, std::string_view host, const Options& options) {
  if (options.insecure) return {};
  return require_name(SSL_CTX_get0_param(ctx), std::string(host));
}

std::string HandshakeFailure(const SSL* ssl, std::string_view fallback) {
  // A null session counts as verified, so the reason falls through to the error queue or
  // `fallback`.
  const long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return LastError(fallback);
}

void WarnInsecure(std::string_view link) {
  logger::Process().warn("TLS证书校验已关闭,{}的对端身份未经验证", link);
}

std::string HandshakeStopped(const SSL* ssl, int sslError) {
  // SYSCALL or ZERO_RETURN during the handshake means the socket was closed, typically by the
  // peer.
  return HandshakeFailure(ssl, sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN
                                   ? "the peer ended the connection during the handshake"
                                   : "handshake failed");
}

}  // namespace tls
