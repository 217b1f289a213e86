#pragma once
// The state of one exchange of Client::Do, shared by the code that drives it (client.cpp) and the TLS
// probes that report its handshake (tls_probes.cpp); nothing outside common/ssl includes this.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/ssl/client.h"
#include "common/ssl/handles.h"
#include "common/ssl/internal.h"
#include "common/ssl/tls_probes.h"
#include "common/utils/context.h"

namespace common::ssl {

// Everything one exchange sees; callbacks of libcurl and OpenSSL write into it on the calling thread.
struct Exchange {
  Client* client = nullptr;
  const Request* req = nullptr;
  DoOptions opts;
  std::shared_ptr<utils::Trace> trace;  // null: no trace hooks
  std::shared_ptr<TLSConfig> tls;
  std::shared_ptr<ClientCert> clientCert;
  std::string connectHost;  // the host libcurl resolves and connects to
  bool connectsToPinnedSet = false;  // connectHost is given its validated addresses, not looked up
  bool traceTLS = false;    // install the handshake probes (test clients)
  std::shared_ptr<ProbeLink> probe;  // with traceTLS: what the connection's TLS callbacks find
  bool compressed = false;  // we asked for gzip ourselves
  bool proxied = false;     // the exchange goes through a proxy (its CONNECT is not the request)
  // Lists libcurl reads while the exchange runs without copying them.
  CurlSlist connectToList, resolveList, headerList;
  char errbuf[CURL_ERROR_SIZE] = "";

  Response resp;
  FailureFacts facts;
  bool firstByteSeen = false;
  bool inHead = false;
  bool redirectRefused = false;
  std::string foreignRedirect;  // where a redirect to another origin pointed; the exchange ended there
  int64_t bodyOut = 0;
  int64_t bodyLen = 0;
  bool dnsStarted = false, dnsDone = false;
  bool dialStarted = false, dialDone = false;
  std::chrono::steady_clock::time_point connectedAt{};
  int tlsVersion = 0;
};

}  // namespace common::ssl
