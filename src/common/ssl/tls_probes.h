#pragma once
// The TLS side of an exchange: the client certificate it presents, and the probes through which a test
// client's connection reports its handshake (start, end, version, a fatal alert from the peer, the peer's
// leaf certificate). Each runs on the thread driving the exchange; nothing outside common/ssl includes this.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ssl/handles.h"
#include "common/utils/error.h"

namespace common::ssl {

struct Exchange;

// A parsed client certificate with its key, ready for an SSL_CTX.
struct ClientCert {
  X509Ptr cert;
  EvpPkeyPtr key;
  std::vector<X509Ptr> chain;
};

// The exchange a connection's TLS callbacks report to. The connection's SSL_CTX carries it in its ex_data
// (libcurl makes one SSL_CTX per connection and hands the agent only that); the exchange clears it when it
// ends, so a connection that outlives its exchange (a renegotiation later on a reused connection) reports
// to nothing. Written and read on the thread driving the connection; a connection reaches another
// exchange only through the handle pool's mutex.
struct ProbeLink {
  Exchange* ex = nullptr;
};

// The certificate (with any chain after it) and its key from PEM text, the key from the certificate's
// text when `keyPem` is empty; a Tls failure when either is missing or they do not match.
utils::Result<std::shared_ptr<ClientCert>> parseClientCert(const std::string& certPem, const std::string& keyPem);

// Marks the TCP connect done (once per dial) and starts the connection deadline from now.
void markDialDone(Exchange* ex);
// Logs the end of the handshake and writes the version used, by name, into the trace.
void traceTLSDone(Exchange* ex, const std::string& name);
// libcurl's SSL_CTX hook (`userptr` is the Exchange): the roots, the client certificate, the
// renegotiation rule and, on a test client, the handshake probes.
CURLcode sslCtxFunction(CURL*, void* sslctx, void* userptr);

}  // namespace common::ssl
