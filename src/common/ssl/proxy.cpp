// Proxy choice per request from the environment, by the usual rules (upper case first, then lower case;
// NO_PROXY with domains, IPs and CIDR blocks; loopback always direct). libcurl ignores upper-case
// HTTP_PROXY on purpose, so the choice is made here and handed to it explicitly. A proxy setting that is
// not a usable address fails the request with a clear text instead of leaving the guess to libcurl.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/ssl/internal.h"
#include "common/ssl/url_parts.h"
#include "common/utils/strings.h"
#include "common/utils/url.h"

namespace common::ssl {

namespace {

// An empty value counts as unset, so HTTPS_PROXY="" still lets https_proxy decide; "" comes back
// when neither holds text.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}


// For IPv4 just the first four bytes of `out` are written, so callers look at `family` before
// reading further. Names are not resolved: text that is not a numeric address gives false.
bool parseIP(const std::string& s, unsigned char out[16], int& family) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool isLoopback(const std::string& host) {
  unsigned char ip[16];
  int family = 0;
  if (!parseIP(host, ip, family)) return false;
  if (family == AF_INET) return ip[0] == 127;
  static const unsigned char v6lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip, v6lo, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip, mapped, 12) == 0 && ip[12] == 127;
}

bool inCIDR(const std::string& host, const std::string& cidr) {
  size_t slash = cidr.find('/');
  unsigned char net[16], ip[16];
  int nf = 0, hf = 0;
  if (!parseIP(cidr.substr(0, slash), net, nf) || !parseIP(host, ip, hf) || nf != hf) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  for (int i = 0; i < bits; i++) {
    int mask = 0x80 >> (i % 8);
    if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

bool noProxyMatches(const std::string& noProxy, const std::string& host, int port) {
  std::string h = utils::AsciiLower(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Advanced before the entry is examined, so each `continue` below moves on to the next one;
    // after the last entry it passes the end and stops the loop.
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    // For a blank entry the search gives npos, which erases the whole text, and the empty check
    // below then skips it.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    entry = utils::AsciiLower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inCIDR(h, entry)) return true;
      continue;
    }
    unsigned char buf[16];
    int fam = 0;
    // The whole entry is tried as an address before the port split, because a bare IPv6 address
    // has colons of its own.
    if (parseIP(entry, buf, fam)) {
      if (entry == h) return true;
      continue;
    }
    auto [name, entryPort] = SplitHostPort(entry);
    // An entry with a port, such as "example.com:8443", exempts that port alone.
    if (!entryPort.empty() && entryPort != std::to_string(port)) continue;
    if (parseIP(name, buf, fam)) {
      if (name == h) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and covers subdomains only. Plain "example.com" also
    // gets the leading dot but sets matchHost, so it covers itself and a.example.com, yet not
    // badexample.com.
    if (name.rfind("*.", 0) == 0) name = name.substr(1);
    bool matchHost = name.front() != '.';
    if (matchHost) name = "." + name;
    if ((h.size() >= name.size() && h.compare(h.size() - name.size(), name.size(), name) == 0) ||
        (matchHost && h == name.substr(1))) {
      return true;
    }
  }
  return false;
}

// The proxy setting as an absolute URL: "host:port" means an HTTP proxy. Only HTTP(S) and SOCKS5 proxies
// can carry the agent's requests.
utils::Result<std::string> proxyURL(const std::string& setting) {
  auto invalid = [&](const std::string& why) {
    return utils::Result<std::string>{{}, utils::OtherError("invalid proxy address \"" + setting + "\": " + why)};
  };
  const std::string text = setting.find("://") == std::string::npos ? "http://" + setting : setting;
  auto parsed = utils::ParseURL(text);
  if (parsed.err) return invalid(parsed.err.text);
  const utils::URL& u = parsed.value;
  if (u.Scheme != "http" && u.Scheme != "https" && u.Scheme != "socks5" && u.Scheme != "socks5h") {
    return invalid("unsupported proxy scheme \"" + u.Scheme + "\"");
  }
  if (u.Hostname().empty()) return invalid("missing host");
  // The length is tested first so that stoi is not handed a number too large for int; 65536 passes
  // that test and fails the range check.
  if (std::string port = u.Port(); !port.empty() && (port.size() > 5 || std::stoi(port) > 65535)) {
    return invalid("invalid port \"" + port + "\"");
  }
  return {text, {}};
}

}  // namespace

// An empty value without an error means a direct connection. The exemptions are checked before the
// setting is validated, so a malformed proxy address does not fail requests that would bypass it.
utils::Result<std::string> ProxyForURL(const std::string& scheme, const std::string& host, int port) {
  if (utils::AsciiLower(host) == "localhost" || isLoopback(host)) return {"", {}};
  std::string proxy = scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {"", {}};
  if (noProxyMatches(envAny("NO_PROXY", "no_proxy"), host, port)) return {"", {}};
  return proxyURL(proxy);
}

utils::Result<std::string> ProxyForRequestURL(const std::string& url) {
  auto parsed = utils::ParseURL(url);
  if (parsed.err) return {"", parsed.err};
  const utils::URL& u = parsed.value;
  std::string port = u.Port();
  int number = port.empty() ? (u.Scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
  return ProxyForURL(u.Scheme, u.Hostname(), number);
}

}  // namespace common::ssl
