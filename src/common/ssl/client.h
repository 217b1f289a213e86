#pragma once
// HTTP clients of the agent and the TLS settings they use. Contract for every package; the transport
// owns the implementation (libcurl + OpenSSL) and may add members.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ssl/http.h"
#include "common/ssl/roots.h"
#include "common/utils/error.h"

namespace common::ssl {

struct X509StoreHandle;  // the process-wide trusted-root set (an OpenSSL X509_STORE), opaque here

// TLS client settings of one client. Workers change them between attempts (versions, server name,
// verification, client certificate); a client reads them at each Do.
struct TLSConfig {
  std::shared_ptr<X509StoreHandle> roots;  // null: the TLS stack's defaults
  std::vector<std::string> cipherSuites;   // OpenSSL names, in order of preference; empty: defaults
  bool insecureSkipVerify = false;
  int minVersion = 0;  // TLS protocol numbers (0x0301 ...); 0: the stack's default
  int maxVersion = 0;
  std::string serverName;  // SNI and the name checked in the certificate; empty: the URL's host
  bool renegotiateOnce = false;
  // Client certificate with its private key, PEM, key already decrypted. Empty: none.
  std::string clientCertPem;
  std::string clientKeyPem;
};

// A client certificate with its private key (PEM, key decrypted), e.g. the agent's own pair.
struct CertKeyPair {
  std::string certPem;
  std::string keyPem;
};

// The proxy the service clients send a request for `url` through, from HTTP_PROXY/HTTPS_PROXY/NO_PROXY
// (either case), as an absolute URL; "" for a direct connection; a failure when the URL does not parse or
// the setting is not a usable proxy address.
utils::Result<std::string> ProxyForRequestURL(const std::string& url);

// Configures the trusted-root set once (bundle file, system store, else a bundle downloaded from
// `caBundleUrl`); stops the agent on failure.
void ConfigureRootCA(const std::string& cafile, bool useSystemCertPool, const std::string& caBundleUrl = kCABundleURL);

// Fresh TLS settings with the shared roots and the cipher-suite list. Never fails.
std::shared_ptr<TLSConfig> BuildTLSConfig(bool useSystemCertPool);

class Client;

// Service clients: built once, shared by any number of threads, connection pool shared safely.
std::shared_ptr<Client> BuildInsecureClientWithPool(int64_t timeout, bool compressByDefault, bool disableEnvProxy,
                                                    int idleConnsPerHost, std::chrono::seconds idleConnTimeout);
std::shared_ptr<Client> BuildTLSClientWithPool(int64_t timeout, bool compressByDefault, bool disableEnvProxy,
                                               int idleConnsPerHost, std::chrono::seconds idleConnTimeout);
std::shared_ptr<Client> BuildInsecureClient(int64_t timeout, bool compressByDefault, bool disableEnvProxy);
std::shared_ptr<Client> BuildTLSClient(int64_t timeout, bool compressByDefault, bool disableEnvProxy);
// The worker's per-item test client.
std::shared_ptr<Client> BuildClientFromConfigWithHttpVersion(std::shared_ptr<TLSConfig> tlsConfig, int64_t timeout,
                                                             bool compressByDefault, bool disableEnvProxy,
                                                             const std::string& httpVersionSupport);

class Client {
 public:
  // Sends one request and reads the response under opts.maxBodyBytes. Safe from several threads.
  // Returns the response, or a failure; for a refused redirect (test clients) both a response and an
  // error with empty text, as the redirect policy reports it.
  utils::Result<Response> Do(const Request& req, const DoOptions& opts = {});

  // Settings the worker adjusts after building (see BuildClientFromConfigWithHttpVersion).
  std::shared_ptr<TLSConfig> tlsConfig;
  bool followRedirects = true;    // service clients follow; the worker turns this off
  bool keepAlive = true;          // the worker turns keep-alive off
  bool h2c = false;               // cleartext HTTP/2 with prior knowledge (BuildH2cTransport)
  int64_t timeout = 90;           // seconds: connect time-out; the step dial adds a 3x deadline
  bool dialWithContext = false;   // BuildDialFuncWithContext: trace hooks and cancellation of req.ctx
  bool compressByDefault = false;
  bool disableEnvProxy = false;
  std::string httpVersionSupport;
  // Seconds after the connection is made within which the whole exchange must end (reads and writes
  // then fail with a time-out); 0: none. Set by BuildDialFuncWithContext (3x) and BuildH2cTransport (1x).
  int64_t connectionDeadline = 0;
  // No byte in either direction for this long ends the exchange as a read or write time-out, so a
  // stalled peer cannot hold a request for ever; zero: no limit. The service clients have one.
  std::chrono::milliseconds stallLimit{0};
  // A followed redirect may only lead to the origin (scheme, host and port) of the URL it answers: the
  // service clients carry the agent's token and its results, which go to the service and nowhere else.
  // A redirect elsewhere ends the exchange with an error, logged at ERROR, before anything is sent there.
  bool redirectsWithinOrigin = false;

  struct Impl;
  std::shared_ptr<Impl> impl;  // connection pool and shared handles
};

// Turns a worker's client into the cleartext HTTP/2 transport (prior knowledge, deadline = timeout).
void BuildH2cTransport(Client& client, int64_t timeout);
// Binds the client's dialling to the request context (trace hooks, cancellation, 3x timeout deadline).
void BuildDialFuncWithContext(Client& client, int64_t timeout);

// The stall limit of the service clients.
inline constexpr std::chrono::seconds kServiceStallLimit{60};
// The agent is stopping: from now on every exchange of a client with a stall limit (the service
// clients) ends by `deadline` at the latest, bytes or not, so a silent or trickling service cannot
// hold the stop. A later call replaces the deadline. Any thread; the stop lasts until the process ends.
void BeginServiceStop(std::chrono::steady_clock::time_point deadline);
// The deadline of the stop once it began; nothing before. Any thread.
std::optional<std::chrono::steady_clock::time_point> ServiceStopDeadline();
// True once a stop began and its deadline has passed: a try of a service exchange started now would
// only be abandoned at once. Any thread.
bool ServiceStopPassed();

// The failure may be retried with a lower TLS version.
bool CheckShouldRetryTLS(const utils::Error& err);
// "SSL v3.0", "TLS v1.0" ... "TLS v1.3", "Unknown".
std::string GetTLSVersionName(int tlsVersion);

// The text of a failure with its URL-level wrapper: `Get "http://host/": <text>`; the bare text when
// the failure carries no URL.
std::string URLErrorText(const utils::Error& err);
// The failure without its URL-level wrapper (urlOp and url cleared, and taken off the text where an
// earlier exchange put it there), as the worker hands it on.
utils::Error UnwrapURLError(utils::Error err);

}  // namespace common::ssl
