#pragma once
// Keys and certificates made in memory for tests, owned through the handles of common/ssl/handles.h:
//
//   auto ca = testsupport::MakeKeyCert({.cn = "Test CA", .isCA = true});
//   auto leaf = testsupport::MakeKeyCert({.cn = "localhost", .issuer = &ca, .san = "DNS:localhost"});
//   std::string pem = testsupport::CertPem(leaf.cert.get());
//
// Nothing here is freed by hand: a failed assertion anywhere leaves nothing behind.
#include <string>
#include <string_view>

#include "common/ssl/handles.h"

namespace testsupport {

// A private key and its certificate; move-only, both freed at scope end.
struct KeyCert {
  common::ssl::EvpPkeyPtr key;
  common::ssl::X509Ptr cert;
};

struct CertSpec {
  std::string cn = {};             // subject common name
  const KeyCert* issuer = nullptr; // signs the certificate; null: self-signed
  bool isCA = false;               // basic constraints CA:TRUE with keyCertSign
  long notBefore = -86400;         // validity, seconds relative to now
  long notAfter = 30 * 86400;
  std::string san = {};            // subjectAltName value ("DNS:a,IP:127.0.0.1"); empty: none
};

// An RSA 2048 key with a SHA-256 certificate as `spec` says. Throws std::runtime_error when OpenSSL refuses.
KeyCert MakeKeyCert(const CertSpec& spec);

// PEM texts of a certificate and of an unencrypted private key.
std::string CertPem(const X509* cert);
std::string KeyPem(const EVP_PKEY* key);

// The first certificate / private key of a PEM text; null when there is none. An encrypted key is not
// decrypted (null).
common::ssl::X509Ptr ReadCertPem(std::string_view pem);
common::ssl::EvpPkeyPtr ReadKeyPem(std::string_view pem);

}  // namespace testsupport
