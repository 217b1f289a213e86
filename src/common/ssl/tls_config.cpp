#include "common/log/log.h"
#include "common/ssl/internal.h"

namespace common::ssl {

const std::vector<std::string>& DefaultCipherSuites() {
  // The agent's suite list in order of preference, as OpenSSL names. The two 3DES suites of that list
  // (TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA, TLS_RSA_WITH_3DES_EDE_CBC_SHA) are not built into Debian's
  // OpenSSL 3, so the other 15 are offered in the same order. TLS 1.3 uses OpenSSL's own fixed set.
  static const std::vector<std::string> suites = {
      "ECDHE-RSA-AES128-GCM-SHA256",    // 0xC02F
      "ECDHE-RSA-AES256-GCM-SHA384",    // 0xC030
      "ECDHE-ECDSA-AES128-GCM-SHA256",  // 0xC02B
      "ECDHE-ECDSA-AES256-GCM-SHA384",  // 0xC02C
      "ECDHE-RSA-AES128-SHA256",        // 0xC027
      "ECDHE-RSA-AES128-SHA",           // 0xC013
      "ECDHE-ECDSA-AES128-SHA",         // 0xC009
      "ECDHE-RSA-AES256-SHA",           // 0xC014
      "ECDHE-ECDSA-AES256-SHA",         // 0xC00A
      "AES128-GCM-SHA256",              // 0x009C
      "AES256-GCM-SHA384",              // 0x009D
      "AES128-SHA",                     // 0x002F
      "AES256-SHA",                     // 0x0035
      "ECDHE-RSA-CHACHA20-POLY1305",    // 0xCCA8
      "ECDHE-ECDSA-CHACHA20-POLY1305",  // 0xCCA9
  };
  return suites;
}

std::shared_ptr<TLSConfig> BuildTLSConfig(bool useSystemCertPool) {
  if (!RootCAs()) ConfigureRootCA("", useSystemCertPool);
  auto cfg = std::make_shared<TLSConfig>();
  cfg->roots = RootCAs();
  cfg->cipherSuites = DefaultCipherSuites();
  return cfg;
}

std::string GetTLSVersionName(int tlsVersion) {
  switch (tlsVersion) {
    case 0x0300: return "SSL v3.0";
    case 0x0301: return "TLS v1.0";
    case 0x0302: return "TLS v1.1";
    case 0x0303: return "TLS v1.2";
    case 0x0304: return "TLS v1.3";
    default: return "Unknown";
  }
}

bool CheckShouldRetryTLS(const utils::Error& err) {
  if (!err) return false;
  // A network operation failure (one naming its operation) other than a time-out may be an old server
  // that drops a handshake it does not understand.
  if (err.kind == utils::ErrorKind::Network && !err.op.empty()) return !err.timeout;
  // A fatal alert from the peer fails the network operation "remote error" (it is never a time-out): a
  // server that cannot speak the offered version often answers with one.
  if (err.kind == utils::ErrorKind::Tls && err.text.starts_with("remote error: ")) return true;
  // Only the bare end-of-stream: a server that closes the connection on a ClientHello it dislikes.
  return err.kind == utils::ErrorKind::Eof && err.text == "EOF" && err.urlOp.empty();
}

}  // namespace common::ssl
