/*
 * Turns the certificate and key files named in the settings into one key pair in memory, or ends
 * the process. Both files are read and checked for PEM blocks, an encrypted key is decrypted and
 * put back into PEM form, and the pair is then built from the two texts. Key text is wiped before
 * each exit that follows its successful reading, and after the pair is built.
 */
#include "ostrel/startup/client_cert.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <unistd.h>

#include "common/log/log.h"
#include "common/ssl/pem.h"
#include "common/utils/error.h"
#include "common/utils/read_file.h"
#include "password/password.h"

namespace ostrel {
namespace {

using common::utils::OtherError;
using common::utils::Result;

// Start-up stops here: the message on standard error, exit status 2.
[[noreturn]] void stop(const std::string& message) {
  // Flushed first so that earlier output does not appear after the error when both streams go to
  // the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(2);
}

}  // namespace

std::optional<common::ssl::CertKeyPair> BuildClientKeyPair(const std::string& cert, const std::string& key,
                                                           const std::string& pass) {
  namespace log = common::log;
  // Tested before the key, so a key without a certificate is ignored and is no error.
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
  if (common::ssl::PemBlocks(certText).empty()) {
    stop("Unable to read local client certificate file " + cert + " - not in a valid PEM format!");
  }

  auto [keyText, keyErr] = common::utils::ReadWholeFile(key);
  if (keyErr) {
    log::Errorf("Unable to read local client key file %s", key);
    stop(keyErr.text);
  }
  auto keyBlocks = common::ssl::PemBlocks(keyText);
  if (keyBlocks.empty()) {
    // std::exit does not run the destructors of local objects, so the key text has to be wiped
    // before stop is called; the later failures keep to the same order.
    password::Wipe(keyText);
    stop("Unable to read local client key file " + key + " - not in a valid PEM format!");
  }
  const common::ssl::PemBlock& first = keyBlocks.front();
  // DEK-Info is the header of the legacy PEM encryption. Without it the passphrase is not used and
  // the text goes to LoadKeyPair as it was read.
  if (first.headers.find("DEK-Info") != std::string::npos) {
    if (pass.empty()) {
      password::Wipe(keyText);
      stop("Unable to decrypt encrypted local client key file " + key + " - no passphrase provided");
    }
    auto [der, decryptErr] = common::ssl::DecryptLegacyBlock(first, pass);
    if (decryptErr) {
      password::Wipe(keyText);
      log::Errorf("Unable to decrypted encrypted local client key file %s - passphrase incorrect", key);
      stop(decryptErr.text);
    }
    password::Wipe(keyText);
    // Keeps the block's own label, so LoadKeyPair gets a decrypted key in the form of one that was
    // never encrypted. From here keyText holds this block alone.
    keyText = common::ssl::EncodePem(first.type, der);
    password::Wipe(der);
  }

  auto [pair, pairErr] = common::ssl::LoadKeyPair(certText, keyText);
  password::Wipe(keyText);
  if (pairErr) {
    log::Errorf("Unable to build X509 key pair from cert file %s and key file %s", cert, key);
    stop(pairErr.text);
  }
  return pair;
}

}  // namespace ostrel
