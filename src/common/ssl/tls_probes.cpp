// The TLS probes of an exchange and its client certificate (see tls_probes.h).
#include "common/ssl/tls_probes.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

#include "common/log/log.h"
#include "common/ssl/exchange.h"

namespace common::ssl {

using Clock = std::chrono::steady_clock;

namespace {

// Returns "" for a null time or one OpenSSL can't parse. ASN1_TIME_to_tm fills the fields in GMT,
// so the literal Z holds without any zone conversion: "250102030405Z" becomes
// "2025-01-02T03:04:05Z".
std::string asn1TimeRFC3339(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// The first certificate in `certPem` becomes the leaf and the later ones the chain, in the order
// read. On failure the result carries a null pointer and a Tls error.
utils::Result<std::shared_ptr<ClientCert>> parseClientCert(const std::string& certPem, const std::string& keyPem) {
  auto out = std::make_shared<ClientCert>();
  BioPtr cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  out->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!out->cert) {
    ERR_clear_error();
    return {nullptr, utils::MakeError(utils::ErrorKind::Tls, "tls: failed to find any PEM data in certificate input")};
  }
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) out->chain.emplace_back(extra);
  // The loop above ends on a failed read, which leaves an entry in this thread's OpenSSL error
  // queue; a later TLS call could mistake it for its own failure.
  ERR_clear_error();
  // With no separate key text, the key is looked for in the certificate text; the PEM reader
  // passes over the certificate blocks there.
  const std::string& kp = keyPem.empty() ? certPem : keyPem;
  BioPtr kb(BIO_new_mem_buf(kp.data(), static_cast<int>(kp.size())));
  // An empty pass phrase: the key arrives decrypted; an encrypted one must fail here, never prompt.
  out->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!out->key) {
    ERR_clear_error();
    return {nullptr, utils::MakeError(utils::ErrorKind::Tls, "tls: failed to find any PEM data in key input")};
  }
  if (X509_check_private_key(out->cert.get(), out->key.get()) != 1) {
    ERR_clear_error();
    return {nullptr, utils::MakeError(utils::ErrorKind::Tls, "tls: private key does not match public key")};
  }
  return {out, {}};
}

namespace {

// Frees the SSL_CTX's hold on its link when libcurl frees the SSL_CTX.
void freeProbeLink(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // Deletes the heap-held shared_ptr, so the link itself lives on while others hold it. For a
  // context that never got a link the pointer is null and nothing happens.
  delete static_cast<std::shared_ptr<ProbeLink>*>(ptr);
}

int probeIndex() {
  // Registered once per process: every call to SSL_CTX_get_ex_new_index hands out a new slot, and
  // setter and getter must agree on one.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeProbeLink);
  return index;
}

void attachProbe(SSL_CTX* ctx, const std::shared_ptr<ProbeLink>& link) {
  // Setting ex data doesn't free the value it replaces, so an earlier holder is deleted first.
  delete static_cast<std::shared_ptr<ProbeLink>*>(SSL_CTX_get_ex_data(ctx, probeIndex()));
  SSL_CTX_set_ex_data(ctx, probeIndex(), new std::shared_ptr<ProbeLink>(link));
}

// Null when the context carries no link or the link's `ex` is null, so callers check before use.
Exchange* probeFor(const SSL* ssl) {
  auto* link = static_cast<std::shared_ptr<ProbeLink>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), probeIndex()));
  return link ? (*link)->ex : nullptr;
}

}  // namespace

// The TCP connect has completed: the TLS handshake starts, or the connection is handed over.
void markDialDone(Exchange* ex) {
  // Handshake starts call this again on a renegotiation; the guard keeps connectedAt at its first
  // value.
  if (ex->dialStarted && !ex->dialDone) {
    ex->dialDone = true;
    // libcurl reports its connect time only once the TLS handshake is done; the deadline runs from here.
    ex->connectedAt = Clock::now();
    if (ex->trace) ex->trace->SetNow("DialDone");
  }
}

void traceTLSDone(Exchange* ex, const std::string& name) {
  log::Debugf("TLS Handshake Done - TLS Version Used - %s", name);
  if (ex->trace) ex->trace->Set("TLSVersionUsed", name);
}

namespace {

void infoCallback(const SSL* ssl, int where, int ret) {
  Exchange* ex = probeFor(ssl);
  if (!ex) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    markDialDone(ex);
    ex->facts.tlsStarted = true;
  }
  if (where & SSL_CB_HANDSHAKE_DONE) {
    // The first renegotiation is allowed; after it the connection refuses any further one.
    if (ex->facts.tlsDone && ex->tls && ex->tls->renegotiateOnce) {
      // tlsDone is set only below, so the first completed handshake skips this and the second sets
      // the option.
      SSL_set_options(const_cast<SSL*>(ssl), SSL_OP_NO_RENEGOTIATION);
    }
    ex->facts.tlsDone = true;
    ex->tlsVersion = SSL_version(ssl);
    traceTLSDone(ex, GetTLSVersionName(ex->tlsVersion));
  }
  // `ret` holds the alert level in its high byte and the description in its low byte: 0x0228 is
  // level 2, description 40. Warnings, such as 0x0100, aren't recorded.
  if ((where & SSL_CB_READ_ALERT) && (ret >> 8) == 2 /* fatal */) ex->facts.tlsAlertReceived = ret & 0xff;
}

// Replaces OpenSSL's built-in chain check, so it must run X509_verify_cert itself. The verdict is
// returned unchanged; the leaf's names and dates are recorded even when it fails.
int verifyCallback(X509_STORE_CTX* sctx, void*) {
  int ok = X509_verify_cert(sctx);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Exchange* ex = ssl ? probeFor(ssl) : nullptr;
  if (ex) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) {
      // Keeps a second handshake of the same exchange from adding to the first one's names.
      ex->facts.certNames.clear();
      GeneralNamesPtr names(
          static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
      for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); i++) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type == GEN_DNS) {
          const ASN1_STRING* s = gn->d.dNSName;
          ex->facts.certNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                           ASN1_STRING_length(s));
        } else if (gn->type == GEN_IPADD) {
          const ASN1_STRING* s = gn->d.iPAddress;
          char buf[INET6_ADDRSTRLEN] = "";
          inet_ntop(ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
          ex->facts.certNames.emplace_back(buf);
        }
      }
      ex->facts.certNotAfter = asn1TimeRFC3339(X509_get0_notAfter(leaf));
      ex->facts.certNotBefore = asn1TimeRFC3339(X509_get0_notBefore(leaf));
    }
  }
  return ok;
}

}  // namespace

CURLcode sslCtxFunction(CURL*, void* sslctx, void* userptr) {
  auto* ex = static_cast<Exchange*>(userptr);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The set1 call takes its own reference, so freeing this context leaves the shared root store
  // intact.
  if (ex->tls && ex->tls->roots && ex->tls->roots->store) SSL_CTX_set1_cert_store(ctx, ex->tls->roots->store.get());
  if (ex->clientCert) {
    if (SSL_CTX_use_certificate(ctx, ex->clientCert->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, ex->clientCert->key.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
    for (const auto& c : ex->clientCert->chain) {
      // On success the context takes over one reference without adding its own, so one is raised
      // for it first and given back if the call fails.
      X509_up_ref(c.get());
      if (SSL_CTX_add_extra_chain_cert(ctx, c.get()) != 1) X509_free(c.get());
    }
  }
  if (ex->tls && !ex->tls->renegotiateOnce) SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (ex->traceTLS) {
    // Both callbacks find their exchange through this link, so it is attached before a handshake
    // can run them.
    attachProbe(ctx, ex->probe);
    SSL_CTX_set_info_callback(ctx, infoCallback);
    SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, nullptr);
  }
  return CURLE_OK;
}

}  // namespace common::ssl
