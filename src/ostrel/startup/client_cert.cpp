#include "ostrel/startup/client_cert.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include "common/log/log.h"
#include "common/ssl/pem.h"
#include "common/utils/error.h"
#include "common/utils/unique_fd.h"
#include "password/password.h"

namespace ostrel {
namespace {

using common::utils::OtherError;
using common::utils::Result;

// Start-up stops here: the message on standard error, exit status 2.
[[noreturn]] void stop(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(2);
}

std::string systemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> readWholeFile(const std::string& path) {
  common::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {"", OtherError("open " + path + ": " + systemErrorText(errno))};
  std::string text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size) + 1);  // no regrowth copies of a key
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {"", OtherError("read " + path + ": " + systemErrorText(errno))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return {std::move(text), {}};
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

  auto [certText, certErr] = readWholeFile(cert);
  if (certErr) {
    log::Errorf("Unable to read local client certificate file %s", cert);
    stop(certErr.text);
  }
  if (common::ssl::PemBlocks(certText).empty()) {
    stop("Unable to read local client certificate file " + cert + " - not in a valid PEM format!");
  }

  auto [keyText, keyErr] = readWholeFile(key);
  if (keyErr) {
    log::Errorf("Unable to read local client key file %s", key);
    stop(keyErr.text);
  }
  auto keyBlocks = common::ssl::PemBlocks(keyText);
  if (keyBlocks.empty()) {
    password::Wipe(keyText);
    stop("Unable to read local client key file " + key + " - not in a valid PEM format!");
  }
  const common::ssl::PemBlock& first = keyBlocks.front();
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
