/*
 * Turns PEM text into decoded blocks and a certificate chain with its private key into a checked,
 * normalised pair. LoadKeyPair walks both inputs with PemBlocks, parses the certificates and the
 * first private key, checks that they belong together and writes both out again as PEM. A key
 * under legacy PEM encryption has to go through DecryptLegacyBlock first, since LoadKeyPair never
 * asks for a passphrase. Failures come back as error values, and OpenSSL's per-thread error queue
 * is emptied on the failure paths so that stale entries don't mislead later calls.
 */
#include "common/ssl/pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "common/ssl/handles.h"

namespace common::ssl {
namespace {

using utils::OtherError;

// The BIO reads the caller's memory without copying it, so the text must outlive the BIO.
BioPtr memBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// The reason is looked up before the queue is cleared; the fallback serves when the queue is empty
// or the code has no text.
std::string openSslReason(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

int passphraseCallback(char* buf, int size, int, void* userdata) {
  const auto* pass = static_cast<const std::string*>(userdata);
  // A passphrase longer than OpenSSL's buffer is refused rather than cut, as a shortened one would
  // derive another key.
  if (pass == nullptr || pass->empty() || static_cast<int>(pass->size()) > size) return -1;
  std::memcpy(buf, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

// Never asks on the terminal: a key that still needs a passphrase here is an error.
int noPrompt(char*, int, int, void*) { return -1; }

// The blank before the suffix matters: "RSA PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" match,
// "XPRIVATE KEY" does not.
bool isPrivateKeyType(const std::string& type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

}  // namespace

// Overwrites the bytes in a way the compiler may not drop; the string keeps its length.
void WipeBytes(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr bio = memBio(text);
  if (!bio) return blocks;
  // Every failed read consumes at least a BEGIN line, so the walk ends; the bound only guards that rule.
  for (size_t tries = 0; tries <= text.size(); ++tries) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // No further BEGIN line: the walk is over. Any other failure is one block that does not decode.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      if (err == 0) break;
      // A damaged block is skipped, so intact blocks after it are still returned.
      continue;
    }
    // Ownership is taken before the string copies below, which may throw.
    OpenSslString nameOwner(name), headerOwner(header);
    OpenSslBytes dataOwner(data);
    PemBlock& b = blocks.emplace_back();
    b.type = name;
    b.headers = header;
    b.der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    // The block may be a private key, so OpenSSL's buffer is wiped before its owner frees it.
    OPENSSL_cleanse(data, static_cast<size_t>(len));
  }
  ERR_clear_error();
  return blocks;
}

// First means the first block that decodes; damaged ones ahead of it are passed over.
std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  auto blocks = PemBlocks(text);
  if (blocks.empty()) return std::nullopt;
  return std::move(blocks.front());
}

std::string EncodePem(const std::string& type, const std::string& der) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioText(out.get());  // a memory BIO clears its buffer when freed
}

utils::Result<std::string> DecryptLegacyBlock(const PemBlock& block, const std::string& pass) {
  EVP_CIPHER_INFO cipher;
  std::string headers = block.headers;
  if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1) {
    return {"", OtherError("x509: " + openSslReason("unsupported encryption in PEM block"))};
  }
  // Decryption works in place, so it runs on a copy and the caller's block stays encrypted. A
  // block without encryption headers passes through unchanged.
  std::string data = block.der;
  long len = static_cast<long>(data.size());
  if (PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(data.data()), &len, passphraseCallback,
                    const_cast<std::string*>(&pass)) != 1) {
    WipeBytes(data);
    ERR_clear_error();
    return {"", OtherError("x509: decryption password incorrect")};
  }
  // OpenSSL lowers len by the padding it removed: with 16-byte cipher blocks, 1200 encrypted bytes
  // may yield 1190.
  data.resize(static_cast<size_t>(len));
  return {std::move(data), {}};
}

utils::Result<CertKeyPair> LoadKeyPair(std::string_view certText, std::string_view keyText) {
  auto certBlocks = PemBlocks(certText);
  std::vector<X509Ptr> chain;
  bool sawKeyInCert = false;
  // Certificates keep their input order, and the first must be the one the key belongs to. Other
  // block types are skipped, but a single certificate that doesn't parse fails the whole load.
  for (const auto& b : certBlocks) {
    if (b.type != "CERTIFICATE") {
      sawKeyInCert = sawKeyInCert || isPrivateKeyType(b.type);
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    if (!cert) {
      ERR_clear_error();
      return {{}, OtherError("x509: malformed certificate")};
    }
    chain.push_back(std::move(cert));
  }
  // The flags gathered above only choose the message, so that swapped inputs are reported as such.
  if (chain.empty()) {
    if (certBlocks.empty()) return {{}, OtherError("tls: failed to find any PEM data in certificate input")};
    if (sawKeyInCert) {
      return {{}, OtherError("tls: failed to find certificate PEM data in certificate input, but did find a "
                             "private key; PEM inputs may have been switched")};
    }
    return {{}, OtherError("tls: failed to find \"CERTIFICATE\" PEM block in certificate input")};
  }

  auto keyBlocks = PemBlocks(keyText);
  const PemBlock* keyBlock = nullptr;
  bool sawCertInKey = false;
  // The first private key wins; blocks ahead of it, such as "EC PARAMETERS", are passed over.
  for (const auto& b : keyBlocks) {
    if (isPrivateKeyType(b.type)) {
      keyBlock = &b;
      break;
    }
    sawCertInKey = sawCertInKey || b.type == "CERTIFICATE";
  }
  if (keyBlock == nullptr) {
    if (keyBlocks.empty()) return {{}, OtherError("tls: failed to find any PEM data in key input")};
    if (sawCertInKey) {
      return {{}, OtherError("tls: found a certificate rather than a key in the PEM for the private key")};
    }
    return {{}, OtherError("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input")};
  }
  // The block's headers are not carried over, so a key still under legacy encryption reaches the
  // parser as ciphertext and ends in the parse error below.
  std::string keyPem = EncodePem(keyBlock->type, keyBlock->der);
  BioPtr keyBio = memBio(keyPem);
  EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPrompt, nullptr));
  // Only after the read: keyBio looks straight into keyPem's memory.
  WipeBytes(keyPem);
  if (!pkey) {
    ERR_clear_error();
    return {{}, OtherError("tls: failed to parse private key")};
  }
  if (X509_check_private_key(chain.front().get(), pkey.get()) != 1) {
    ERR_clear_error();
    return {{}, OtherError("tls: private key does not match public key")};
  }

  CertKeyPair pair;
  BioPtr certOut(BIO_new(BIO_s_mem()));
  // Writing from the parsed certificates leaves out foreign blocks and any text between them.
  for (const auto& cert : chain) PEM_write_bio_X509(certOut.get(), cert.get());
  pair.certPem = bioText(certOut.get());
  // Written out unencrypted: the TLS stack gets the key ready to use.
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(keyOut.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {{}, OtherError("tls: failed to parse private key")};
  }
  pair.keyPem = bioText(keyOut.get());
  return {std::move(pair), {}};
}

}  // namespace common::ssl
