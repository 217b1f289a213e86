// Client::Do: one exchange on a fresh libcurl easy handle driven by a multi handle, so that the step's
// cancellation and the connection deadline are checked while the exchange runs.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/log/log.h"
#include "common/ssl/exchange.h"
#include "common/ssl/handle_pool.h"
#include "common/ssl/internal.h"
#include "common/ssl/stall_check.h"
#include "common/ssl/tls_probes.h"
#include "common/ssl/url_parts.h"
#include "common/utils/strings.h"

namespace common::ssl {

using Clock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;

namespace {

// Header fields that frame the message on the wire; the transport writes them itself.
bool isFramingHeader(const std::string& name) {
  return utils::EqualFold(name, "Content-Length") || utils::EqualFold(name, "Transfer-Encoding") ||
         utils::EqualFold(name, "Trailer");
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string joinHostPort(const std::string& ip, long port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

bool wantsH2(const std::string& httpVersionSupport) {
  size_t start = 0;
  for (;;) {
    size_t comma = httpVersionSupport.find(',', start);
    const size_t len = comma == std::string::npos ? std::string::npos : comma - start;
    std::string_view piece = std::string_view(httpVersionSupport).substr(start, len);
    if (utils::EqualFold(utils::TrimHeaderSpace(piece), "h2")) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

long curlSSLVersion(int minVersion, int maxVersion) {
  long v = CURL_SSLVERSION_TLSv1;
  switch (minVersion) {
    case 0x0301: v = CURL_SSLVERSION_TLSv1_0; break;
    case 0x0302: v = CURL_SSLVERSION_TLSv1_1; break;
    case 0x0303: v = CURL_SSLVERSION_TLSv1_2; break;
    case 0x0304: v = CURL_SSLVERSION_TLSv1_3; break;
    default: break;
  }
  switch (maxVersion) {
    case 0x0301: v |= CURL_SSLVERSION_MAX_TLSv1_0; break;
    case 0x0302: v |= CURL_SSLVERSION_MAX_TLSv1_1; break;
    case 0x0303: v |= CURL_SSLVERSION_MAX_TLSv1_2; break;
    case 0x0304: v |= CURL_SSLVERSION_MAX_TLSv1_3; break;
    default: break;
  }
  return v;
}

int resolverStart(void*, void*, void* userptr) {
  auto* ex = static_cast<Exchange*>(userptr);
  // libcurl also "resolves" IP literals; only a real name lookup counts.
  if (!isIPLiteral(ex->connectHost) && !ex->connectsToPinnedSet && ex->trace) {
    ex->dnsStarted = true;
    ex->trace->SetNow("DNSStartTs");
  }
  return 0;
}

curl_socket_t openSocket(void* userptr, curlsocktype, struct curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(userptr);
  auto now = SysClock::now();
  // The first socket is opened as soon as the lookup has given its addresses.
  if (ex->dnsStarted && !ex->dnsDone) {
    ex->dnsDone = true;
    ex->trace->Set("DNSDoneTs", now);
  }
  ex->dialStarted = true;
  ex->dialDone = false;
  ex->trace->Set("DialStart", now);
  return socket(addr->family, addr->socktype, addr->protocol);
}

int prereq(void* userptr, char* connPrimaryIp, char*, int connPrimaryPort, int) {
  auto* ex = static_cast<Exchange*>(userptr);
  markDialDone(ex);
  ex->resp.remoteAddr = joinHostPort(connPrimaryIp, connPrimaryPort);
  if (ex->trace) ex->trace->Set("GotConnInfo", utils::GotConnInfoValues{SysClock::now(), ex->resp.remoteAddr});
  return CURL_PREREQFUNC_OK;
}

int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* userptr) {
  auto* ex = static_cast<Exchange*>(userptr);
  // A tunnel's CONNECT and the proxy's answer to it come before the request: they are neither the
  // request's header block nor the response.
  if (ex->proxied && !ex->facts.headersWritten) {
    if (type == CURLINFO_HEADER_IN) return 0;
    if (type == CURLINFO_HEADER_OUT && std::string_view(data, size).starts_with("CONNECT ")) return 0;
  }
  switch (type) {
    case CURLINFO_HEADER_OUT:
      if (!ex->facts.headersWritten) {
        ex->facts.headersWritten = true;
        if (ex->trace) ex->trace->SetNow("WroteHeaders");
      }
      if (ex->bodyLen == 0 && !ex->facts.requestWritten) {
        ex->facts.requestWritten = true;
        if (ex->trace) ex->trace->SetNow("WroteRequest");
      }
      break;
    case CURLINFO_DATA_OUT:
      ex->bodyOut += static_cast<int64_t>(size);
      if (ex->bodyOut >= ex->bodyLen && !ex->facts.requestWritten) {
        ex->facts.requestWritten = true;
        if (ex->trace) ex->trace->SetNow("WroteRequest");
      }
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      if (ex->facts.firstLine.empty() && size > 0) {
        std::string_view v(data, size);
        ex->facts.firstLine = std::string(v.substr(0, std::min(v.find_first_of("\r\n"), size_t{64})));
      }
      break;
    default:
      break;
  }
  return 0;
}

void parseStatusLine(Exchange* ex, std::string_view line) {
  Response& r = ex->resp;
  r.headers.clear();
  r.contentLength = -1;
  size_t sp = line.find(' ');
  std::string proto(line.substr(0, sp));
  std::string rest = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  rest.erase(0, rest.find_first_not_of(' '));
  r.statusCode = std::atoi(rest.substr(0, 3).c_str());
  if (proto == "HTTP/2" || proto == "HTTP/2.0") {
    r.proto = "HTTP/2.0";
    r.protoMajor = 2;
    r.protoMinor = 0;
    // HTTP/2 has no reason phrase: the status text is the standard one.
    r.status = std::to_string(r.statusCode) + " " + StatusText(r.statusCode);
  } else {
    r.proto = proto;
    r.protoMajor = 1;
    r.protoMinor = proto == "HTTP/1.0" ? 0 : 1;
    r.status = rest;
  }
}

// Scheme, lower-cased host and port (the scheme's default when none is written) of an absolute URL.
std::optional<std::string> originOf(CURLU* u) {
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  std::optional<std::string> origin;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    origin = utils::AsciiLower(scheme) + "://" + utils::AsciiLower(host) + ":" + port;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return origin;
}

// True when `location`, resolved against `base`, has the origin of `base`; `target` is the resolved URL
// (empty when it does not resolve, which is never taken for the same origin).
bool sameOrigin(const std::string& base, const std::string& location, std::string& target) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
  const auto from = originOf(u.get());
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return false;
  char* resolved = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &resolved, 0) == CURLUE_OK) target = resolved;
  curl_free(resolved);
  const auto to = originOf(u.get());
  return from && to && *from == *to;
}

size_t headerCallback(char* data, size_t size, size_t nmemb, void* userptr) {
  auto* ex = static_cast<Exchange*>(userptr);
  size_t n = size * nmemb;
  if (!ex->firstByteSeen) {
    ex->firstByteSeen = true;
    if (ex->trace) ex->trace->SetNow("FirstResponseByte");
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!ex->inHead) {
    // A status line begins every response, interim (1xx) and followed redirects included.
    if (line.substr(0, 5) == "HTTP/") {
      ex->inHead = true;
      parseStatusLine(ex, line);
    }
    return n;
  }
  if (line.empty()) {
    ex->inHead = false;
    Response& r = ex->resp;
    if (r.statusCode >= 100 && r.statusCode < 200) return n;  // an interim response; the real one follows
    ex->facts.headComplete = true;
    r.headAt = SysClock::now();
    std::string cl = HeaderGet(r.headers, "Content-Length");
    bool chunked = HeaderHas(r.headers, "Transfer-Encoding");
    if (!cl.empty() && !chunked && std::all_of(cl.begin(), cl.end(), ::isdigit)) r.contentLength = std::stoll(cl);
    if (chunked) {
      HeaderDel(r.headers, "Content-Length");
      // The framing is the transport's business; callers see the body only.
      HeaderDel(r.headers, "Transfer-Encoding");
    }
    if (r.statusCode == 204 || r.statusCode == 304) r.contentLength = 0;
    if (ex->compressed && HeaderGet(r.headers, "Content-Encoding") == "gzip") {
      // Unpacked transparently: the encoding and the compressed length no longer describe the body.
      HeaderDel(r.headers, "Content-Encoding");
      HeaderDel(r.headers, "Content-Length");
      r.contentLength = -1;
    }
    // Only these statuses redirect; any other 3xx (300 Multiple Choices among them) is a plain response.
    bool redirect = r.statusCode == 301 || r.statusCode == 302 || r.statusCode == 303 || r.statusCode == 307 ||
                    r.statusCode == 308;
    if (redirect && HeaderHas(r.headers, "Location")) {
      if (!ex->client->followRedirects) {
        ex->redirectRefused = true;
      } else if (ex->client->redirectsWithinOrigin) {
        // Checked against the request's own URL: every hop followed so far kept its origin.
        std::string target;
        if (!sameOrigin(ex->req->url, HeaderGet(r.headers, "Location"), target)) {
          ex->foreignRedirect = target.empty() ? HeaderGet(r.headers, "Location") : target;
          return 0;  // ends the exchange here, before libcurl follows the redirect
        }
      }
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: continues the previous field's value.
    if (!ex->resp.headers.empty()) ex->resp.headers.back().value += " " + std::string(utils::TrimHeaderSpace(line));
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->resp.headers.push_back({CanonicalHeaderKey(line.substr(0, colon)), std::string(utils::TrimHeaderSpace(line.substr(colon + 1)))});
  return n;
}

size_t writeCallback(char* data, size_t size, size_t nmemb, void* userptr) {
  auto* ex = static_cast<Exchange*>(userptr);
  size_t n = size * nmemb;
  // A refused redirect is returned without its body: stop reading it.
  if (ex->redirectRefused) return CURL_WRITEFUNC_ERROR;
  ex->resp.bodySize += static_cast<int64_t>(n);
  int64_t limit = ex->opts.maxBodyBytes;
  if (limit >= 0 && ex->opts.stopAtLimit && ex->resp.bodySize > limit) return CURL_WRITEFUNC_ERROR;
  if (limit >= 0 && ex->resp.body.empty() && ex->resp.contentLength > 0) {
    // The announced length, up to the limit, in one allocation instead of doubling steps.
    ex->resp.body.reserve(static_cast<size_t>(std::min(ex->resp.contentLength, limit + 1)));
  }
  if (limit < 0) {
    ex->resp.body.append(data, n);
  } else {
    int64_t room = limit + 1 - static_cast<int64_t>(ex->resp.body.size());
    if (room > 0) ex->resp.body.append(data, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n))));
  }
  return n;
}

// Wakes the exchange's multi handle when the step is cancelled, for as long as it lives.
class CancelWake {
 public:
  CancelWake(utils::Context& ctx, CURLM* multi)
      : ctx(ctx), id(ctx.AddWaker([multi] { curl_multi_wakeup(multi); })) {}
  ~CancelWake() { ctx.RemoveWaker(id); }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  utils::Context& ctx;
  uint64_t id;
};

// The method and the header fields are well-formed tokens and values; a failure names the first that is not.
utils::Error validateRequest(const Request& req) {
  if (utils::Error err = CheckMethod(req.method)) return err;
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) {
      return utils::MakeError(utils::ErrorKind::ClientProtocol,
                              "net/http: invalid header field name \"" + h.name + "\"");
    }
    if (!validHeaderValue(h.value)) {
      return utils::MakeError(utils::ErrorKind::ClientProtocol,
                              "net/http: invalid header field value for \"" + h.name + "\"");
    }
  }
  return {};
}

// The URL's pieces, when it is an http or https URL.
utils::Result<URLParts> requestURL(const std::string& url) {
  auto parts = SplitURL(url);
  if (!parts) return {{}, utils::MakeError(utils::ErrorKind::ClientProtocol, "unsupported protocol scheme \"\"")};
  if (parts->scheme != "http" && parts->scheme != "https") {
    return {{}, utils::MakeError(utils::ErrorKind::ClientProtocol,
                                 "unsupported protocol scheme \"" + parts->scheme + "\"")};
  }
  return {std::move(*parts), {}};
}

// The client certificate of an https exchange, parsed once for it.
utils::Error loadClientCert(Exchange& ex, bool https) {
  const TLSConfig* tls = ex.tls.get();
  if (!https || !tls || (tls->clientCertPem.empty() && tls->clientKeyPem.empty())) return {};
  auto [cc, err] = parseClientCert(tls->clientCertPem, tls->clientKeyPem);
  if (err) return err;
  ex.clientCert = std::move(cc);
  return {};
}

// Proxy, chosen per request by the target's name; "" for a direct connection.
utils::Result<std::string> chooseProxy(const Client& client, const URLParts& parts) {
  if (client.disableEnvProxy) return {"", {}};
  return ProxyForURL(parts.scheme, parts.host, parts.port);
}

// Where the exchange goes and under which names.
struct Route {
  std::string url;         // the URL libcurl is given
  std::string urlHost;     // its host
  std::string target;      // where a direct connection goes
  std::string hostHeader;  // a Host field to add, "" for libcurl's own
  std::string sniName;     // the TLS server name, "" for the URL's host
  // Several validated addresses: `target` is a name that stands for them alone, and they are tried in
  // this order (the first of each address family first, the other family shortly after).
  const std::vector<std::string>* pinnedSet = nullptr;
};

// The name a connection to several validated addresses goes to. It exists only as an address list the
// exchange gives its handle (a reserved name, so no resolver ever answers it); every exchange that goes
// to it gives its own list, which replaces the one the handle held before, so no exchange ever reaches
// another's addresses.
constexpr const char* kPinnedSetName = "validated-addresses.invalid";

// The Host header and the TLS server name follow the override (or the configured server name); the
// connection still goes to the URL's host. A proxied request names its host to the proxy (the
// absolute-form request line for http, "CONNECT name:port" for https) and the proxy resolves it: proxies
// filter by host name, so the validated address is not put in its place.
Route planRoute(Exchange& ex, const URLParts& parts, const std::string& proxy, bool https) {
  const Request& req = *ex.req;
  Route r;
  std::string tlsName = ex.tls && !ex.tls->serverName.empty() ? ex.tls->serverName : "";
  const std::string& hostOverride = req.host;
  std::string overrideName = hostOverride.empty() ? "" : SplitHostPort(hostOverride).first;
  r.sniName = !tlsName.empty() ? tlsName : overrideName;
  r.url = req.url;

  // Where a direct connection goes: the URL's host, or only the validated addresses when they are pinned
  // (a name that re-resolves elsewhere after validation can then not be reached). One address is a
  // connect-to mapping; several are tried in turn, so one that cannot be reached does not fail the step.
  r.target = parts.host;
  if (!req.pinnedAddresses.empty() && !isIPLiteral(parts.host) && !ex.proxied) {
    if (req.pinnedAddresses.size() == 1) {
      r.target = req.pinnedAddresses.front();
    } else {
      r.target = kPinnedSetName;
      r.pinnedSet = &req.pinnedAddresses;
      ex.connectsToPinnedSet = true;
    }
  }
  ex.connectHost = r.target;
  if (ex.proxied) {
    // The only name the agent looks up itself is the proxy's.
    if (auto p = SplitURL(proxy)) ex.connectHost = p->host;
  }
  r.urlHost = parts.host;
  if (https && !r.sniName.empty() && r.sniName != parts.host) {
    r.url = parts.scheme + "://" + BracketHost(r.sniName) + ":" + std::to_string(parts.port) + parts.rest;
    r.urlHost = r.sniName;
    r.hostHeader = hostOverride.empty() ? parts.authority : hostOverride;
  } else if (!hostOverride.empty() && hostOverride != parts.authority) {
    r.hostHeader = hostOverride;
  }
  return r;
}

// The handle's connection settings: pool or not, reuse, the URL and the connect-to mapping.
void setConnection(CURL* h, Exchange& ex, const Route& route, const URLParts& parts, bool closeAfter) {
  const Client::Impl& impl = *ex.client->impl;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (impl.share) {
    curl_easy_setopt(h, CURLOPT_SHARE, impl.share.get());
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(impl.idleConnTimeout.count()));
    // The cookie engine on the share's jar: cookies set by the service go back with later requests.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  } else {
    // Every lookup of a step must be a real one (and appear in its trace): no DNS cache between exchanges.
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  }
  if (closeAfter) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_URL, route.url.c_str());
  if (route.urlHost != route.target) {
    std::string port = std::to_string(parts.port);
    std::string line = BracketHost(route.urlHost) + ":" + port + ":" + BracketHost(route.target) + ":" + port;
    ex.connectToList.reset(curl_slist_append(nullptr, line.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, ex.connectToList.get());
  }
  if (route.pinnedSet) {
    std::string line = route.target + ":" + std::to_string(parts.port) + ":";
    for (size_t i = 0; i < route.pinnedSet->size(); i++) line += (i ? "," : "") + BracketHost((*route.pinnedSet)[i]);
    ex.resolveList.reset(curl_slist_append(nullptr, line.c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, ex.resolveList.get());
  }
}

// Method and body. HEAD must be NOBODY or libcurl waits for a body that never comes.
void setMethodAndBody(CURL* h, const Exchange& ex) {
  const Request& req = *ex.req;
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  bool sendsBody = req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sendsBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.bodyLen));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
  }
  if (req.method != "GET" || sendsBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

// Header lines exactly as given; libcurl's own additions are removed unless the request has them. The
// framing of the message is the transport's: the body is a buffer of known length, so its true
// Content-Length goes to the wire and the body is never chunked, whatever framing headers a test wrote.
void setHeaders(CURL* h, Exchange& ex, const std::string& hostHeader, bool https) {
  const Client& client = *ex.client;
  const Request& req = *ex.req;
  CurlSlist& list = ex.headerList;
  for (const auto& f : req.headers) {
    if (isFramingHeader(f.name)) continue;
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    AppendSlist(list, line);
  }
  // A connection that is not kept says so, as HTTP/1.1 asks of a client that closes after the exchange.
  if ((!client.keepAlive || req.close) && !HeaderHas(req.headers, "Connection") && !(client.h2c && !https)) {
    AppendSlist(list, "Connection: close");
  }
  if (!hostHeader.empty() && !HeaderHas(req.headers, "Host")) {
    AppendSlist(list, "Host: " + hostHeader);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect", "Proxy-Connection"}) {
    if (!HeaderHas(req.headers, name)) AppendSlist(list, std::string(name) + ":");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (client.compressByDefault && !HeaderHas(req.headers, "Accept-Encoding") && req.method != "HEAD" &&
      !HeaderHas(req.headers, "Range")) {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    ex.compressed = true;
  }
}

// Protocol version, and the absolute-form request line where it was asked for.
void setProtocol(CURL* h, const Exchange& ex, const URLParts& parts, bool https) {
  const Client& client = *ex.client;
  if (client.h2c && !https) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  } else if (https && wantsH2(client.httpVersionSupport)) {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (ex.req->absoluteForm) {
      // The request line names scheme and host before the path kept as written (HTTP/2 sends the path
      // alone, which libcurl already does byte for byte). The fragment never goes to the wire.
      const std::string requestTarget =
          parts.scheme + "://" + parts.authority + parts.rest.substr(0, parts.rest.find('#'));
      curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, requestTarget.c_str());
    }
  }
}

// Redirects, and the proxy. An empty PROXY keeps libcurl from reading the environment itself. The proxy's
// answer to CONNECT is not the response: a refusal fails the exchange (see the result).
void setRedirectsAndProxy(CURL* h, Exchange& ex, const std::string& proxy) {
  if (ex.client->followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (ex.proxied) {
    ex.facts.proxyHost = proxy;
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
}

// Verification, roots, versions, cipher suites and the SSL_CTX hook of an https exchange.
void setTLSOptions(CURL* h, Exchange& ex, const URLParts& parts, const std::string& sniName) {
  const TLSConfig* tls = ex.tls.get();
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  bool insecure = tls && tls->insecureSkipVerify;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  if (tls && tls->roots) {
    // The shared store is attached in the SSL_CTX hook; without these NULLs libcurl would load the
    // system bundle into it.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  int minV = tls ? tls->minVersion : 0;
  int maxV = tls ? tls->maxVersion : 0;
  curl_easy_setopt(h, CURLOPT_SSLVERSION, curlSSLVersion(minV, maxV));
  std::string ciphers;
  if (tls) {
    for (const auto& c : tls->cipherSuites) {
      if (!ciphers.empty()) ciphers += ':';
      ciphers += c;
    }
  }
  // OpenSSL 3 refuses TLS 1.0/1.1 (SHA-1 signatures) above security level 0.
  if (minV != 0 && minV <= 0x0302) ciphers += ciphers.empty() ? "DEFAULT:@SECLEVEL=0" : ":@SECLEVEL=0";
  if (!ciphers.empty()) curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, ciphers.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslCtxFunction);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  ex.facts.verifyHost = sniName.empty() ? parts.host : sniName;
}

// Time-outs. libcurl's connect time-out also covers the TLS handshake. With a connection deadline the
// dial time-out covers the TCP connect alone and is kept by the drive, so that a stalled handshake runs
// into the deadline like any other stalled read; libcurl's own limit then only backs both up. Several
// addresses share the dial time-out: libcurl gives each attempt part of its own limit, which is then the
// dial time-out itself, so that every address gets its turn before the step gives up.
void setTimeouts(CURL* h, const Client& client, const Route& route) {
  const int64_t libcurlConnectSeconds =
      client.connectionDeadline > 0 && !route.pinnedSet ? client.timeout + client.connectionDeadline + 1
                                                        : client.timeout;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(libcurlConnectSeconds, 0) * 1000));
}

// Response and trace hooks.
void setHooks(CURL* h, Exchange& ex) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debugCallback);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  // The debug stream is the only place libcurl reports that the request went out; clients without a
  // trace skip its cost.
  if (!ex.trace) return;
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, resolverStart);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &ex);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  ex.trace->SetNow("GetConnStart");
}

// Runs the exchange to its end: done, cancelled, past the dial time-out or the connection deadline, or
// stalled. It sleeps until a socket is ready, a deadline comes or the step is cancelled; a cancellation
// wakes the wait through libcurl's own wake-up, so no periodic check is needed.
CURLcode drive(Exchange& ex, CURLM* multi, CURL* h) {
  const Client& client = *ex.client;
  const Request& req = *ex.req;
  const auto dialTimeout = std::chrono::seconds(std::max<int64_t>(client.timeout, 0));
  const auto deadline = std::chrono::seconds(client.connectionDeadline);
  curl_multi_add_handle(multi, h);
  std::optional<CancelWake> cancelWake;
  if (req.ctx) cancelWake.emplace(*req.ctx, multi);
  const auto started = Clock::now();
  Progress progress;
  progress.at = started;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    std::optional<CURLcode> result;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result) return *result;
    if (req.ctx && req.ctx->Cancelled()) {
      ex.facts.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    auto now = Clock::now();
    if (client.connectionDeadline > 0) {
      if (ex.connectedAt == Clock::time_point{}) {
        curl_off_t ct = 0;
        if (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &ct) == CURLE_OK && ct > 0) {
          ex.connectedAt = started + std::chrono::microseconds(ct);
        }
      }
      if (ex.connectedAt == Clock::time_point{} && !ex.dialDone && now >= started + dialTimeout) {
        return CURLE_OPERATION_TIMEDOUT;  // the dial did not complete: reported as a dial time-out
      }
      if (ex.connectedAt != Clock::time_point{} && now >= ex.connectedAt + deadline) {
        ex.facts.deadlineExceeded = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
    }
    if (client.stallLimit.count() > 0 && Stalled(h, progress, now, client.stallLimit)) {
      ex.facts.deadlineExceeded = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    auto wakeAt = now + kLongestWait;
    if (client.connectionDeadline > 0) {
      if (ex.connectedAt == Clock::time_point{} && !ex.dialDone) wakeAt = std::min(wakeAt, started + dialTimeout);
      if (ex.connectedAt != Clock::time_point{}) wakeAt = std::min(wakeAt, ex.connectedAt + deadline);
    }
    if (client.stallLimit.count() > 0) wakeAt = std::min(wakeAt, StallCheckAt(progress, client.stallLimit));
    curl_multi_poll(multi, nullptr, 0, WaitMillis(now, wakeAt), nullptr);
  }
}

// Closes the trace marks the exchange left open and detaches its TLS probes; the connection's callbacks
// report to nothing from here on.
void endTrace(Exchange& ex, bool https) {
  const auto finishedSys = SysClock::now();
  if (ex.trace) {
    // A lookup or connect that never completed ends with the exchange.
    if (ex.dnsStarted && !ex.dnsDone) ex.trace->Set("DNSDoneTs", finishedSys);
    if (ex.dialStarted && !ex.dialDone) ex.trace->Set("DialDone", finishedSys);
  }
  if (https && ex.facts.tlsStarted && !ex.facts.tlsDone) traceTLSDone(&ex, "Unknown");
  if (ex.probe) ex.probe->ex = nullptr;
}

// What libcurl knows of the exchange once it ended: addresses, proxy answer, verification, errno, version.
void collectFacts(Exchange& ex, CURL* h, const URLParts& parts, CURLcode rc) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  if (ip && *ip) ex.facts.remoteAddr = joinHostPort(ip, port);
  char* lip = nullptr;
  long lport = 0;
  curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &lip);
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &lport);
  if (lip && *lip) ex.facts.localAddr = joinHostPort(lip, lport);
  if (ex.resp.remoteAddr.empty()) ex.resp.remoteAddr = ex.facts.remoteAddr;
  ex.facts.dialAddr = BracketHost(parts.host) + ":" + std::to_string(parts.port);
  ex.facts.dnsName = parts.host;
  if (ex.proxied) curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &ex.facts.proxyConnectCode);
  long verify = 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
  ex.facts.verifyResult = verify;
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  ex.facts.osErrno = osErrno;
  long httpVersion = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &httpVersion);
  if (httpVersion == CURL_HTTP_VERSION_2_0) {
    ex.resp.proto = "HTTP/2.0";
    ex.resp.protoMajor = 2;
    ex.resp.protoMinor = 0;
  }
  ex.resp.tlsVersion = ex.tlsVersion;
  ex.facts.rc = rc;
  ex.facts.errbuf = ex.errbuf;
}

// Hands the handles back for the next exchange, or lets them go with this one.
void releaseHandles(Client::Impl* impl, bool sharedHandles, Handles handles) {
  CURL* h = handles.second.get();
  curl_multi_remove_handle(handles.first.get(), h);
  if (impl->share) {
    // A handle that had the cookie engine on is not reused (a reset would drop the engine's file list
    // without freeing it): it is cleaned up when `handles` goes. The client's connections and cookies
    // live in the share, so nothing is lost; detaching first leaves the share free to go with its client.
    curl_easy_setopt(h, CURLOPT_SHARE, nullptr);
  } else {
    // The exchange's lists and callback data must not be seen by the next user of the handle.
    curl_easy_reset(h);
    ReturnHandles(impl, sharedHandles, std::move(handles));
  }
}

utils::Error withURL(utils::Error e, const Request& req) {
  e.urlOp = URLOpName(req.method);
  e.url = req.url;
  return e;
}

// The exchange's outcome: the response, the response with a refused redirect, the response with a body
// that failed to read, or the failure.
utils::Result<Response> result(Exchange& ex, CURLcode rc) {
  if (!ex.foreignRedirect.empty()) {
    log::Errorf("Refused to follow the redirect of %s %s to %s: requests to the service go to its own origin only",
                ex.req->method, ex.req->url, ex.foreignRedirect);
    return {{}, withURL(utils::MakeError(utils::ErrorKind::Protocol,
                                         "refused a redirect to another origin: " + ex.foreignRedirect),
                        *ex.req)};
  }
  if ((rc == CURLE_WRITE_ERROR || rc == CURLE_OK) && ex.redirectRefused) {
    // The redirect policy refuses to follow: the response is returned with its body closed, together
    // with a failure whose text is empty.
    ex.resp.body.clear();
    ex.resp.bodyClosed = true;
    return {std::move(ex.resp), withURL(utils::MakeError(utils::ErrorKind::Other, ""), *ex.req)};
  }
  if (rc == CURLE_OK) return {std::move(ex.resp), {}};
  utils::Error err = MapCurlFailure(ex.facts);
  if (ex.facts.headComplete) {
    // The head arrived: the exchange succeeded, reading its body failed.
    ex.resp.bodyErr = std::move(err);
    return {std::move(ex.resp), {}};
  }
  return {{}, withURL(std::move(err), *ex.req)};
}

}  // namespace

utils::Result<Response> Client::Do(const Request& req, const DoOptions& opts) {
  auto fail = [&](utils::Error e) { return utils::Result<Response>{{}, withURL(std::move(e), req)}; };
  if (auto err = validateRequest(req)) return fail(std::move(err));
  auto [parts, urlErr] = requestURL(req.url);
  if (urlErr) return fail(std::move(urlErr));
  if (!impl) impl = NewClientImpl(false, 120, std::chrono::seconds(30));

  Exchange ex;
  ex.client = this;
  ex.req = &req;
  ex.opts = opts;
  ex.tls = tlsConfig;
  ex.traceTLS = !impl->share;
  if (ex.traceTLS) ex.probe = std::make_shared<ProbeLink>(ProbeLink{&ex});
  if (req.ctx) ex.trace = req.ctx->Values();
  ex.bodyLen = req.body ? static_cast<int64_t>(req.body->size()) : 0;
  ex.resp.request = req;
  const bool https = parts.scheme == "https";
  if (auto err = loadClientCert(ex, https)) return fail(std::move(err));
  auto [proxy, proxyErr] = chooseProxy(*this, parts);
  if (proxyErr) return fail(std::move(proxyErr));
  ex.proxied = !proxy.empty();

  const bool closeAfter = !keepAlive || req.close;
  const bool sharedHandles = closeAfter || impl->share;
  Handles handles = TakeHandles(impl.get(), sharedHandles);
  CURL* h = handles.second.get();
  const Route route = planRoute(ex, parts, proxy, https);
  setConnection(h, ex, route, parts, closeAfter);
  setMethodAndBody(h, ex);
  setHeaders(h, ex, route.hostHeader, https);
  setProtocol(h, ex, parts, https);
  setRedirectsAndProxy(h, ex, proxy);
  if (https) setTLSOptions(h, ex, parts, route.sniName);
  setTimeouts(h, *this, route);
  setHooks(h, ex);

  const CURLcode rc = drive(ex, handles.first.get(), h);
  curl_off_t connectUs = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
  ex.facts.connected = connectUs > 0 || ex.dialDone;
  endTrace(ex, https);
  collectFacts(ex, h, parts, rc);
  releaseHandles(impl.get(), sharedHandles, std::move(handles));
  return result(ex, rc);
}

}  // namespace common::ssl
