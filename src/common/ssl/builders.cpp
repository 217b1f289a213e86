/*
 * Assembles HTTP clients and the libcurl state beneath them. The functions that return a client
 * all end in buildClient, which copies the settings and takes its transport state from
 * NewClientImpl. The pooled flag is the main split: it adds a libcurl share that keeps
 * connections, DNS entries and cookies between exchanges, a stall limit and the same-origin
 * redirect rule. The last two functions instead change an existing client in place.
 */
#include "common/log/log.h"
#include "common/ssl/internal.h"

namespace common::ssl {

namespace {

// The access mode is ignored, so shared and exclusive requests alike take the one lock of that
// data kind; different kinds do not block each other.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<Client::Impl*>(userptr)->locks[data].lock();
}
void unlockShare(CURL*, curl_lock_data data, void* userptr) {
  static_cast<Client::Impl*>(userptr)->locks[data].unlock();
}

std::shared_ptr<Client> buildClient(std::shared_ptr<TLSConfig> tlsConfig, int64_t timeout, bool compressByDefault,
                                    bool disableEnvProxy, const std::string& httpVersionSupport, int idleConnsPerHost,
                                    std::chrono::seconds idleConnTimeout, bool pooled) {
  auto c = std::make_shared<Client>();
  if (disableEnvProxy) log::Debug("Skipping proxy");
  c->tlsConfig = std::move(tlsConfig);
  c->timeout = timeout;
  c->compressByDefault = compressByDefault;
  c->disableEnvProxy = disableEnvProxy;
  c->httpVersionSupport = httpVersionSupport;
  c->impl = NewClientImpl(pooled, idleConnsPerHost, idleConnTimeout);
  // The pooled clients talk to the service: an exchange it stops answering is given up after the stall
  // limit and handled as any other network failure (fetched again, upload retried).
  if (pooled) c->stallLimit = kServiceStallLimit;
  // Matters only when redirects are followed: a Location with another scheme, host or port ends
  // the exchange with an error, so https to http on the same host is refused too.
  c->redirectsWithinOrigin = pooled;
  return c;
}

}  // namespace

std::shared_ptr<Client::Impl> NewClientImpl(bool pooled, int idleConnsPerHost, std::chrono::seconds idleConnTimeout) {
  auto impl = std::make_shared<Client::Impl>();
  impl->idleConnsPerHost = idleConnsPerHost;
  impl->idleConnTimeout = idleConnTimeout;
  if (pooled) {
    impl->share.reset(curl_share_init());
    curl_share_setopt(impl->share.get(), CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(impl->share.get(), CURLSHOPT_UNLOCKFUNC, unlockShare);
    // The callbacks receive this raw pointer, so the state must stay alive and in place while the
    // share is in use.
    curl_share_setopt(impl->share.get(), CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // The client's cookie jar: a load balancer's affinity cookie set by the service goes back with the
    // client's later requests (redirects included).
    curl_share_setopt(impl->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  return impl;
}

std::shared_ptr<Client> BuildInsecureClientWithPool(int64_t timeout, bool compressByDefault, bool disableEnvProxy,
                                                    int idleConnsPerHost, std::chrono::seconds idleConnTimeout) {
  auto cfg = std::make_shared<TLSConfig>();
  cfg->insecureSkipVerify = true;
  return buildClient(std::move(cfg), timeout, compressByDefault, disableEnvProxy, "", idleConnsPerHost,
                     idleConnTimeout, true);
}

std::shared_ptr<Client> BuildTLSClientWithPool(int64_t timeout, bool compressByDefault, bool disableEnvProxy,
                                               int idleConnsPerHost, std::chrono::seconds idleConnTimeout) {
  return buildClient(BuildTLSConfig(false), timeout, compressByDefault, disableEnvProxy, "", idleConnsPerHost,
                     idleConnTimeout, true);
}

std::shared_ptr<Client> BuildInsecureClient(int64_t timeout, bool compressByDefault, bool disableEnvProxy) {
  return BuildInsecureClientWithPool(timeout, compressByDefault, disableEnvProxy, 120, std::chrono::seconds(30));
}

std::shared_ptr<Client> BuildTLSClient(int64_t timeout, bool compressByDefault, bool disableEnvProxy) {
  return BuildTLSClientWithPool(timeout, compressByDefault, disableEnvProxy, 120, std::chrono::seconds(30));
}

std::shared_ptr<Client> BuildClientFromConfigWithHttpVersion(std::shared_ptr<TLSConfig> tlsConfig, int64_t timeout,
                                                             bool compressByDefault, bool disableEnvProxy,
                                                             const std::string& httpVersionSupport) {
  // Without a share, setConnection turns DNS caching off and Do installs the TLS handshake probes.
  return buildClient(std::move(tlsConfig), timeout, compressByDefault, disableEnvProxy, httpVersionSupport, 120,
                     std::chrono::seconds(30), false);
}

void BuildH2cTransport(Client& client, int64_t timeout) {
  log::Debug("Building HTTP/2 cleartext (h2c) transport with direct support (no HTTP1/x upgrades)");
  // Takes effect for http URLs only; setProtocol picks the version of an https exchange from
  // httpVersionSupport.
  client.h2c = true;
  client.timeout = timeout;
  // The deadline counts from the completed connect: a timeout of 5 allows 5 s to connect, then 5 s
  // for the rest.
  client.connectionDeadline = timeout;
  // The h2c transport has no proxy of its own.
  client.disableEnvProxy = true;
}

// A timeout of 10 allows 10 s to connect and 30 s after that. An h2c client keeps the deadline it
// already has, whereas calling BuildH2cTransport afterwards replaces both values.
void BuildDialFuncWithContext(Client& client, int64_t timeout) {
  client.dialWithContext = true;
  client.timeout = timeout;
  // Once connected, reads and writes must finish within three times the dial time-out.
  if (!client.h2c) client.connectionDeadline = 3 * timeout;
}

}  // namespace common::ssl
