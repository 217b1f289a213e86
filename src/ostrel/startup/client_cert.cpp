#include "ostrel/startup/client_cert.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "common/log/log.h"
#include "common/ssl/handles.h"
#include "common/utils/error.h"
#include "common/utils/read_file.h"
#include "password/password.h"

namespace ostrel {
namespace {

using common::ssl::BioPtr;
using common::ssl::EvpPkeyPtr;
using common::ssl::X509Ptr;
using common::utils::Error;
using common::utils::OtherError;
using common::utils::Result;

// Start-up stops here: the message on standard error, exit status 2.
[[noreturn]] void stop(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(2);
}

std::string openSslReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// One PEM block as the parser gives it; the DER bytes are wiped when dropped (they may be a key).
struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
  ~PemBlock() { password::Wipe(der); }
};

// Every well-formed PEM block of `text`, in order; text between blocks is skipped.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  BioPtr bio = memBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PemBlock& b = blocks.emplace_back();
    b.type = name;
    b.headers = header;
    b.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  return blocks;
}

std::string encodePem(const std::string& type, const std::string& der) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioText(out.get());  // a memory BIO clears its buffer when freed
}

int passphraseCallback(char* buf, int size, int, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  if (pass == nullptr || pass->empty() || static_cast<int>(pass->size()) > size) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// Never ask on the terminal: a key that still needs a passphrase here is an error.
int noPrompt(char*, int, int, void*) { return -1; }

// Decrypts a legacy encrypted PEM block (Proc-Type/DEK-Info headers, RFC 1423) into its DER bytes.
Result<std::string> decryptLegacyBlock(const PemBlock& block, const std::string& pass) {
  EVP_CIPHER_INFO cipher;
  std::string headers = block.headers;
  if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1) {
    return {"", OtherError("x509: " + openSslReason("unsupported encryption in PEM block"))};
  }
  std::string data = block.der;
  long len = static_cast<long>(data.size());
  if (PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(data.data()), &len, passphraseCallback,
                    const_cast<std::string*>(&pass)) != 1) {
    password::Wipe(data);
    ERR_clear_error();
    return {"", OtherError("x509: decryption password incorrect")};
  }
  data.resize(static_cast<size_t>(len));
  return {std::move(data), {}};
}

// The TLS stack's PEM key-pair loader: the CERTIFICATE blocks form the chain (the first is the leaf), the
// first "... PRIVATE KEY" block is the key (PKCS #1, PKCS #8 or SEC 1), which must match the leaf.
Result<common::ssl::CertKeyPair> loadKeyPair(const std::string& certText, const std::string& keyText) {
  auto certBlocks = pemBlocks(certText);
  std::vector<X509Ptr> chain;
  for (const auto& b : certBlocks) {
    if (b.type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    if (!cert) return {{}, OtherError("x509: " + openSslReason("malformed certificate"))};
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) {
    if (certBlocks.empty()) return {{}, OtherError("tls: failed to find any PEM data in certificate input")};
    return {{}, OtherError("tls: failed to find certificate PEM data in certificate input")};
  }

  auto keyBlocks = pemBlocks(keyText);
  const PemBlock* keyBlock = nullptr;
  bool sawCertificate = false;
  for (const auto& b : keyBlocks) {
    if (b.type == "PRIVATE KEY" || (b.type.size() > 12 && b.type.ends_with(" PRIVATE KEY"))) {
      keyBlock = &b;
      break;
    }
    sawCertificate = sawCertificate || b.type == "CERTIFICATE";
  }
  if (keyBlock == nullptr) {
    if (keyBlocks.empty()) return {{}, OtherError("tls: failed to find any PEM data in key input")};
    if (sawCertificate) {
      return {{}, OtherError("tls: found a certificate rather than a key in the PEM for the private key")};
    }
    return {{}, OtherError("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input")};
  }
  std::string keyPem = encodePem(keyBlock->type, keyBlock->der);
  BioPtr keyBio = memBio(keyPem);
  EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPrompt, nullptr));
  password::Wipe(keyPem);
  if (!pkey) {
    ERR_clear_error();
    return {{}, OtherError("tls: failed to parse private key")};
  }
  if (X509_check_private_key(chain.front().get(), pkey.get()) != 1) {
    ERR_clear_error();
    return {{}, OtherError("tls: private key does not match public key")};
  }

  common::ssl::CertKeyPair pair;
  BioPtr certOut(BIO_new(BIO_s_mem()));
  for (const auto& cert : chain) PEM_write_bio_X509(certOut.get(), cert.get());
  pair.certPem = bioText(certOut.get());
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyOut.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  pair.keyPem = bioText(keyOut.get());
  return {std::move(pair), {}};
}

}  // namespace

std::optional<common::ssl::CertKeyPair> BuildClientKeyPair(const std::string& cert, const std::string& key,
                                                           const std::string& pass) {
  namespace log = common::log;
  if (cert.empty()) {
    log::Debug("Skipping local client certificate configuration - no client cert file specified");
    return std::nullopt;
  }
  if (key.empty()) {
    stop("No local client key file specified - this is required when using a local client certificate file");
  }
  log::Noticef(
      "Using local client certificate file %s and key file %s for two-way HTTPS authentication, if not provided "
      "by test environments and requests",
      cert, key);

  auto [certText, certErr] = common::utils::ReadWholeFile(cert);
  if (certErr) {
    log::Errorf("Unable to read local client certificate file %s", cert);
    stop(certErr.text);
  }
  if (pemBlocks(certText).empty()) {
    stop("Unable to read local client certificate file " + cert + " - not in a valid PEM format!");
  }

  auto [keyText, keyErr] = common::utils::ReadWholeFile(key);
  if (keyErr) {
    log::Errorf("Unable to read local client key file %s", key);
    stop(keyErr.text);
  }
  auto keyBlocks = pemBlocks(keyText);
  if (keyBlocks.empty()) {
    password::Wipe(keyText);
    stop("Unable to read local client key file " + key + " - not in a valid PEM format!");
  }
  const PemBlock& first = keyBlocks.front();
  if (first.headers.find("DEK-Info") != std::string::npos) {
    if (pass.empty()) {
      password::Wipe(keyText);
      stop("Unable to decrypt encrypted local client key file " + key + " - no passphrase provided");
    }
    auto [der, decryptErr] = decryptLegacyBlock(first, pass);
    if (decryptErr) {
      password::Wipe(keyText);
      log::Errorf("Unable to decrypted encrypted local client key file %s - passphrase incorrect", key);
      stop(decryptErr.text);
    }
    password::Wipe(keyText);
    keyText = encodePem(first.type, der);
    password::Wipe(der);
  }

  auto [pair, pairErr] = loadKeyPair(certText, keyText);
  password::Wipe(keyText);
  if (pairErr) {
    log::Errorf("Unable to build X509 key pair from cert file %s and key file %s", cert, key);
    stop(pairErr.text);
  }
  return pair;
}

}  // namespace ostrel
