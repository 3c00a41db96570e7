/*
 * Builds a throwaway PKI for TLS tests: two self-signed P-256 CAs and six leaf certificates signed
 * by the first CA. Each is written as a PEM certificate file and key file in the instance's
 * temporary directory. make_cert builds and signs one X.509 v3 certificate from a CertProfile, and
 * add_extension attaches each extension with the right issuer context. write_pair stores the
 * result and records both paths in a TestPki::Pair. Failures are reported through gtest assertions
 * rather than return values.
 */
#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testsupport {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Validity bounds are whole days offset from now; negative values lie in the past, so {-30, -1}
// gives a certificate that expired a day ago.
struct CertProfile {
  std::string commonName;
  std::string altNames;  // subjectAltName value, "" for none
  bool isCa = false;
  long validFromDays = -1;  // relative to now
  long validToDays = 30;
};

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject go into the context so that "hash" and "keyid:always" can compute the
  // subject and authority key identifiers from the right certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // An ASSERT in a void helper returns only from this helper; the caller keeps building the
  // certificate.
  ASSERT_NE(ext, nullptr) << "extension " << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` signed by `issuerKey` (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* key, const CertProfile& profile, X509* issuer, EVP_PKEY* issuerKey) {
  // A static counter gives every certificate made in the process a distinct serial, across TestPki
  // instances as well.
  static long serial = 1;
  Cert cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Days become seconds: validFromDays -1 puts notBefore 86400 seconds in the past, so the
  // certificate is already valid when the test starts.
  X509_gmtime_adj(X509_getm_notBefore(c), profile.validFromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), profile.validToDays * 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("mrd test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(profile.commonName.c_str()),
                             -1, -1, 0);
  // With a null issuer the certificate names itself as issuer and is its own signer context; the
  // caller passes the certificate's own key as issuerKey.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (profile.isCa) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Only leaves carry an authority key identifier pointing at the CA; the CAs here are
    // self-signed.
    add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (!profile.altNames.empty()) add_extension(c, signer, NID_subject_alt_name, profile.altNames);
  // EXPECT rather than ASSERT, so the certificate is still returned and written when signing
  // fails.
  EXPECT_GT(X509_sign(c, issuerKey, EVP_sha256()), 0) << "signing " << profile.commonName;
  return cert;
}

void write_pair(const Key& key, const Cert& cert, const std::string& base, TestPki::Pair& out) {
  out.cert = base + ".pem";
  out.key = base + ".key";
  FILE* f = std::fopen(out.cert.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert.get());
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // A null cipher writes the private key unencrypted, so it loads without a passphrase.
  PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPki::TestPki() {
  // Each call generates a new P-256 key.
  auto newKey = [] { return Key(EVP_EC_gen("P-256")); };
  // platform.test: the server as seen through a test proxy (support/connect_proxy.h).
  const std::string serverNames = "DNS:localhost,DNS:platform.test,IP:127.0.0.1,IP:::1";

  Key caKey = newKey();
  Cert caCert = make_cert(caKey.get(), {"mrd test CA", "", true, -1, 30}, nullptr, caKey.get());
  write_pair(caKey, caCert, dir_.file("ca"), ca_);

  Key otherKey = newKey();
  Cert otherCert = make_cert(otherKey.get(), {"mrd other CA", "", true, -1, 30}, nullptr, otherKey.get());
  write_pair(otherKey, otherCert, dir_.file("other-ca"), other_);

  const struct {
    CertProfile profile;
    Pair* out;
    const char* file;
  } leaves[] = {
      {{"localhost", serverNames, false, -1, 30}, &server_, "server"},
      {{"driver", "", false, -1, 30}, &client_, "client"},
      {{"localhost", serverNames, false, -30, -1}, &expired_, "expired"},
      {{"elsewhere.invalid", "DNS:elsewhere.invalid", false, -1, 30}, &wrongName_, "wrong-name"},
      {{"node by name", "DNS:localhost", false, -1, 30}, &localhostOnly_, "localhost-only"},
      {{"node by address", "IP:127.0.0.1", false, -1, 30}, &addressOnly_, "address-only"},
  };
  // Every leaf gets its own fresh key, and all leaves are signed with caKey under caCert's name.
  for (const auto& leaf : leaves) {
    Key key = newKey();
    Cert cert = make_cert(key.get(), leaf.profile, caCert.get(), caKey.get());
    write_pair(key, cert, dir_.file(leaf.file), *leaf.out);
  }
}

}  // namespace testsupport
