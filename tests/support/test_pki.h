#pragma once
// Certificates made by the test, in a temporary folder: a CA, a second CA nobody trusts, and
// certificates signed by the first for a server on 127.0.0.1/localhost, a client, an expired server
// and a server of another name.
//
//   testsupport::TestPki pki;
//   options.ca = pki.ca(); gateway.certFile = pki.server().cert; ...

#include <string>

#include "conn/tls/tls_options.h"
#include "support/process.h"

namespace testsupport {

class TestPki {
 public:
  struct Pair {
    std::string cert;  // PEM certificate file
    std::string key;   // PEM private key file
  };

  // Makes every file (P-256 keys; a few milliseconds). Fails the test when OpenSSL refuses.
  TestPki();

  const std::string& ca() const { return ca_.cert; }          // trusted CA certificate
  const std::string& otherCa() const { return other_.cert; }  // a CA that signed none of these
  // DNS:localhost, DNS:platform.test, IP:127.0.0.1, IP:::1; valid now.
  const Pair& server() const { return server_; }
  // CN "driver"; for client authentication.
  const Pair& client() const { return client_; }
  // Same names as server(), but expired yesterday.
  const Pair& expired() const { return expired_; }
  // DNS:elsewhere.invalid only.
  const Pair& wrongName() const { return wrongName_; }
  // One name each, for a server reached under one name and refused under the other:
  // DNS:localhost only, and IP:127.0.0.1 only.
  const Pair& localhostOnly() const { return localhostOnly_; }
  const Pair& addressOnly() const { return addressOnly_; }
  const std::string& dir() const { return dir_.path(); }

  // TLS on, trusting `ca`, presenting `client` when given.
  static tls::Options Trusting(const std::string& ca, const Pair& client = {}) {
    tls::Options o;
    o.enabled = true;
    o.ca = ca;
    o.cert = client.cert;
    o.key = client.key;
    return o;
  }

 private:
  TempDir dir_;
  Pair ca_, other_, server_, client_, expired_, wrongName_, localhostOnly_, addressOnly_;
};

}  // namespace testsupport
