/*
 * Builds RSA keys and signed X.509 certificates in memory and converts them to and from PEM text.
 * A certificate is filled in field by field, then signed with its issuer's key or its own, so a
 * chain is made from the root down. OpenSSL failures that are checked become exceptions, while the
 * PEM readers return null instead.
 */
#include "support/cert_factory.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <stdexcept>

namespace testsupport {

namespace {

using common::ssl::BioPtr;
using common::ssl::EvpPkeyPtr;
using common::ssl::X509ExtensionPtr;
using common::ssl::X509Ptr;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate factory: ") + what);
}

// Builds one extension from its text form. The context names issuer and subject because "hash" is
// computed from the subject's public key and "keyid" is taken from the issuer's key identifier;
// both must be in place before the call.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "bad extension");
  // Position -1 appends. The certificate takes a copy, so `ext` still frees its own object.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "cannot add extension");
}

// The BIO reads the caller's bytes in place, so `text` must outlive it.
BioPtr memBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string drain(BIO* b) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, hence the copy into a string before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Serial numbers differ between runs and between certificates of one run, so a peer that caches by
// issuer and serial never mixes two of them up.
long nextSerial() {
  static std::atomic<long> counter{1};
  // The atomic counter keeps calls within one second apart: clock remainder 12345 and counter 7
  // give 1234507.
  return static_cast<long>(time(nullptr) % 100000) * 100 + counter++;
}

}  // namespace

KeyCert MakeKeyCert(const CertSpec& spec) {
  KeyCert out;
  out.key.reset(EVP_RSA_gen(2048));
  check(out.key != nullptr, "key generation failed");
  out.cert.reset(X509_new());
  check(out.cert != nullptr, "X509_new failed");
  X509* cert = out.cert.get();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), nextSerial());
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfter);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied into the issuer field.
  X509* issuerCert = spec.issuer ? spec.issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  addExt(cert, issuerCert, NID_basic_constraints, spec.isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.isCA) addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (spec.issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid");
  if (!spec.san.empty()) addExt(cert, issuerCert, NID_subject_alt_name, spec.san.c_str());
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, so success is any value above 0.
  check(X509_sign(cert, spec.issuer ? spec.issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "signing failed");
  return out;
}

std::string CertPem(const X509* cert) {
  BioPtr b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(b.get(), cert) == 1, "cannot write certificate");
  return drain(b.get());
}

std::string KeyPem(const EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "cannot write key");
  return drain(b.get());
}

X509Ptr ReadCertPem(std::string_view pem) {
  BioPtr b = memBio(pem);
  return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr ReadKeyPem(std::string_view pem) {
  BioPtr b = memBio(pem);
  // A password callback that refuses: an encrypted key stays unread instead of prompting on the terminal.
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
}

}  // namespace testsupport
