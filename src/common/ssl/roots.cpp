#include "common/ssl/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "common/log/log.h"
#include "common/ssl/internal.h"
#include "common/ssl/pem.h"
#include "common/utils/read_file.h"

namespace common::ssl {

std::mutex DownloadLock;

namespace {

std::mutex rootsMu;
std::shared_ptr<X509StoreHandle> rootCAs;  // guarded by rootsMu; written at start-up, then only read

[[noreturn]] void stopAgent(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(2);
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string openSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Adds every certificate of the PEM data to a new store; null when none could be added.
std::shared_ptr<X509StoreHandle> storeFromPEM(const std::string& pem) {
  X509StorePtr store(X509_STORE_new());
  int added = 0;
  // Blocks that are not certificates (keys, parameters) are skipped.
  for (const PemBlock& block : PemBlocks(pem)) {
    if (block.type == "CERTIFICATE" || block.type == "TRUSTED CERTIFICATE" || block.type == "X509 CERTIFICATE") {
      const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
      if (cert && X509_STORE_add_cert(store.get(), cert.get()) == 1) added++;
    }
  }
  ERR_clear_error();
  if (added == 0) return nullptr;
  auto h = std::make_shared<X509StoreHandle>();
  h->store = std::move(store);
  return h;
}

// "3513523f.0": a certificate filed under its hashed subject name.
bool isHashedName(const std::string& name) {
  auto hex = [](unsigned char c) { return std::isxdigit(c) != 0; };
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
         std::all_of(name.begin() + 9, name.end(), digit);
}

// True when a directory of the list (":"-separated, as SSL_CERT_DIR takes it) holds a certificate under
// its hashed name: then a root can be found there when a handshake needs it.
bool holdsHashedNames(const std::string& dirs) {
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !dir.empty() && !ec && it != end; it.increment(ec)) {
      if (isHashedName(it->path().filename().string())) return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

}  // namespace

std::shared_ptr<X509StoreHandle> RootCAs() {
  std::lock_guard lock(rootsMu);
  return rootCAs;
}

void SetRootCAs(std::shared_ptr<X509StoreHandle> roots) {
  std::lock_guard lock(rootsMu);
  rootCAs = std::move(roots);
}

void doUseSystemCertPool() {
  log::Notice("Using system/OS provided certificate authority bundle for all HTTPS communication");
  // The system's roots, each honouring its SSL_CERT_FILE / SSL_CERT_DIR override: the hashed-name
  // directory, looked up by name when a chain needs an issuer (a root found is kept for later
  // handshakes), and the bundle file, read whole here. The system writes the same roots to both, and
  // the whole bundle held in memory is over a megabyte of every agent's resident memory for the few
  // roots its targets use, so the file is read only when another bundle is named (SSL_CERT_FILE) or no
  // directory holds hashed names. No URI store lookup: it would read the whole directory again for
  // every issuer that is not found, i.e. on every handshake with a private or self-signed certificate.
  X509StorePtr store(X509_STORE_new());
  X509_LOOKUP* fileLookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) : nullptr;
  X509_LOOKUP* dirLookup = store ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()) : nullptr;
  if (!fileLookup || !dirLookup) {
    std::string err = openSSLErrorText();
    log::Error("Error using system/OS provided certificate authority bundle", err);
    stopAgent(err);
  }
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  const std::string file = fileEnv ? fileEnv : X509_get_default_cert_file();
  const std::string dirs = dirEnv ? dirEnv : X509_get_default_cert_dir();
  // The system's own bundle under another name counts as not named.
  std::error_code ec;
  const bool named = fileEnv && !std::filesystem::equivalent(file, X509_get_default_cert_file(), ec);
  if ((named || !holdsHashedNames(dirs)) && std::filesystem::exists(file, ec))
    X509_LOOKUP_load_file(fileLookup, file.c_str(), X509_FILETYPE_PEM);
  X509_LOOKUP_add_dir(dirLookup, dirs.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();
  auto h = std::make_shared<X509StoreHandle>();
  h->store = std::move(store);
  SetRootCAs(std::move(h));
}

void validateCABundleAsPEM(const std::string& caBundleBytes) {
  // A block that does not decode counts as no block: the operator sees the data, not a later
  // "no usable certificate" stop.
  if (FirstPemBlock(caBundleBytes)) return;
  std::string excerpt = caBundleBytes.substr(0, std::min<size_t>(50, caBundleBytes.size()));
  stopAgent(log::Sprintf("Unable to parse certificate authority bundle data - not in a valid PEM format!\nNon-PEM data "
                         "(first %d bytes):\n%s",
                         {log::Arg(50), log::Arg(excerpt)}));
}

void ConfigureRootCA(const std::string& cafile, bool useSystemCertPool, const std::string& caBundleUrl) {
  std::optional<std::string> bytes;
  if (!trimSpace(cafile).empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(cafile, ec)) {
      log::Errorf("Could not find or read the certificate authority bundle file '%s' specified with the 'cafile' option",
                  cafile);
    } else {
      auto [text, err] = utils::ReadWholeFile(cafile);
      if (err) {
        log::Error("Unable to read certificate authority bundle file: ", err);
      } else {
        log::Noticef("Using provided certificate authority bundle file for all HTTPS communication - %s", cafile);
        bytes = std::move(text);
        validateCABundleAsPEM(*bytes);
      }
    }
  } else {
    log::Notice("No certificate authority bundle specified with the 'cafile' option");
  }
  if (!bytes) {
    if (useSystemCertPool) {
      doUseSystemCertPool();
      return;
    }
    log::Warn("use-system-certs flag is set to false - downloading certificate authority bundle from remote URL instead");
    bytes = getCABundleFromUrl(caBundleUrl);
  }
  if (bytes && !bytes->empty()) {
    auto store = storeFromPEM(*bytes);
    if (!store) stopAgent("Unable to use certificate authority bundle data - not in a valid PEM format!");
    SetRootCAs(std::move(store));
    return;
  }
  log::Error("Unable to load certificate authority bundle from local file or remote URL");
  doUseSystemCertPool();
}

}  // namespace common::ssl
