#pragma once
// Pieces shared by the files of the HTTP layer; nothing outside common/ssl includes this.
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ssl/client.h"
#include "common/ssl/handles.h"

namespace common::ssl {

struct X509StoreHandle {
  X509StorePtr store;
};

// The process-wide trusted-root set; null until ConfigureRootCA ran.
std::shared_ptr<X509StoreHandle> RootCAs();
void SetRootCAs(std::shared_ptr<X509StoreHandle> roots);

struct Client::Impl {
  // Connection cache and cookie jar shared by every request of a pooled service client; null for the test
  // client, whose connections live only as long as one exchange.
  CurlShare share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::chrono::seconds idleConnTimeout{30};
  int idleConnsPerHost = 120;
  // Handles kept between requests (a fresh multi costs a socket pair, a fresh easy handle its buffers).
  std::mutex multiMu;
  std::vector<std::pair<CurlMulti, CurlEasy>> idleHandles;  // guarded by multiMu
};

std::shared_ptr<Client::Impl> NewClientImpl(bool pooled, int idleConnsPerHost, std::chrono::seconds idleConnTimeout);

// What one exchange saw, for turning a libcurl failure into the agent's Error (errors.cpp).
struct FailureFacts {
  CURLcode rc = CURLE_OK;
  std::string errbuf;
  long osErrno = 0;
  long verifyResult = 0;
  bool connected = false;        // the TCP connect completed
  bool tlsStarted = false, tlsDone = false;
  bool headersWritten = false;   // the request head went out
  bool requestWritten = false;
  bool headComplete = false;     // the final response head arrived
  int tlsAlertReceived = -1;     // TLS alert description the peer sent, -1 none
  std::string tlsLocalReason;    // OpenSSL's reason for a local handshake failure
  std::string remoteAddr;        // "ip:port" when known
  std::string localAddr;
  std::string dialAddr;          // "host:port" we tried to reach, when no IP is known
  std::string dnsName;           // the host name being resolved
  std::string proxyHost;
  long proxyConnectCode = 0;     // the proxy's status answering CONNECT, 0 when no tunnel was asked for
  std::vector<std::string> certNames;  // DNS/IP names of the peer's leaf certificate
  std::string certNotAfter, certNotBefore;  // RFC 3339
  std::string verifyHost;        // the name the certificate was checked against
  std::string firstLine;         // first response line, for malformed-response texts
  bool deadlineExceeded = false; // our own connection deadline fired
  bool cancelled = false;
};

// libcurl/OpenSSL failure -> Error, in one place.
utils::Error MapCurlFailure(const FailureFacts& f);

// The operation name that prefixes a failed request's text (`Get "<url>": ...`): "Get", "Post" ...
std::string URLOpName(const std::string& method);

// Proxy for one request from HTTP_PROXY/HTTPS_PROXY/NO_PROXY (either case) as an absolute URL; "" for a
// direct connection; a failure when the setting is not a usable proxy address.
utils::Result<std::string> ProxyForURL(const std::string& scheme, const std::string& host, int port);

// Name of an HTTP status code ("OK"), "" when unknown.
std::string StatusText(int code);

// OpenSSL names of the cipher suites offered for TLS 1.0-1.2, in order of preference.
const std::vector<std::string>& DefaultCipherSuites();

}  // namespace common::ssl
