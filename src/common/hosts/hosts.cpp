#include "common/hosts/hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/log/log.h"
#include "common/utils/url.h"
#include "common/utils/utils.h"

namespace common::hosts {

std::vector<std::string> blacklistedDomains = {"api.tessvale.com", "app.tessvale.com", "ostrel.tessvale.com",
                                               "mail.google.com"};

namespace {

// Lets a unique_ptr free the resolver's list on every return path. A unique_ptr skips its deleter
// for null, so a failed lookup that leaves no list never calls freeaddrinfo.
struct AddrInfoFree {
  void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};

bool parseLiteral(const std::string& host, IPAddr& out) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    out.assign(buf, buf + 4);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    out.assign(buf, buf + 16);
    return true;
  }
  return false;
}

}  // namespace

utils::Result<std::vector<IPAddr>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type; asking for streams
  // keeps the list short.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  std::unique_ptr<addrinfo, AddrInfoFree> owner(res);
  if (rc != 0) {
    std::string reason = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : utils::ResolverErrorText(rc);
    utils::Error e = utils::MakeError(utils::ErrorKind::Dns, "lookup " + host + ": " + reason);
    e.dnsName = host;
    e.temporary = rc == EAI_AGAIN;
    return {{}, e};
  }
  std::vector<IPAddr> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    IPAddr ip;
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      auto* b = reinterpret_cast<uint8_t*>(&sin->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      auto* b = reinterpret_cast<uint8_t*>(&sin6->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  return {out, {}};
}

utils::Error HostError(const std::string& hostname, const std::string& msg) {
  utils::Error e = utils::MakeError(utils::ErrorKind::Host, msg);
  e.host = hostname;
  return e;
}

namespace {

// The address as four bytes when it is an IPv4 one: itself, or the tail of an IPv4-mapped address.
std::optional<IPv4> ipv4Form(const IPAddr& a) {
  static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IPv4 v4;
  if (a.size() == 4) {
    std::copy(a.begin(), a.end(), v4.begin());
  } else if (a.size() == 16 && std::memcmp(a.data(), mappedPrefix, 12) == 0) {
    std::copy(a.begin() + 12, a.end(), v4.begin());
  } else {
    return std::nullopt;
  }
  return v4;
}

}  // namespace

// Written by hand rather than with inet_ntop: an IPv4-mapped address prints as dotted IPv4, and no other
// IPv6 address ever takes the dotted tail (glibc writes "::1.2.3.4" for the old compatible form).
std::string IPText(const IPAddr& ip) {
  if (auto v4 = ipv4Form(ip)) {
    const IPv4& b = *v4;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  if (ip.size() != 16) return "?";
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // The longest run of two or more zero groups becomes "::" (the first such run on a tie).
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string IPText(const IPv4& ip) { return IPText(IPAddr(ip.begin(), ip.end())); }

bool CheckForInternalIp(const IPv4& ip) {
  if (ip[0] == 127) return false;                                 // loopback
  if (ip[0] == 10) return false;                                  // private
  if (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) return false;   // private
  if (ip[0] == 192 && ip[1] == 168) return false;                 // private
  if (ip[0] == 169 && ip[1] == 254) return false;                 // link-local
  if (ip == IPv4{0, 0, 0, 0}) return false;                       // unspecified
  return true;
}

bool CheckForInternalIp(const IPAddr& ip) {
  if (auto v4 = ipv4Form(ip)) return CheckForInternalIp(*v4);
  // An address of any other length counts as internal.
  if (ip.size() != 16) return false;
  // The NAT64 prefix 64:ff9b::/96 reaches the IPv4 address in its last four bytes.
  static const uint8_t nat64Prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(ip.data(), nat64Prefix, 12) == 0) return CheckForInternalIp(IPv4{ip[12], ip[13], ip[14], ip[15]});
  const bool zeroHead = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zeroHead && (ip[15] == 0 || ip[15] == 1)) return false;  // unspecified, loopback
  // The mask 0xc0 keeps the top two bits of the second byte: fe80 to febf match here, fec0 to feff
  // match the next line.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;   // link-local fe80::/10
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0xc0) return false;   // site-local fec0::/10
  if ((ip[0] & 0xfe) == 0xfc) return false;                    // unique-local fc00::/7
  if (ip[0] == 0xff) return false;                             // multicast
  return true;
}

std::vector<IPAddr> filterIPs(const std::vector<IPAddr>& addrs, bool internalProxyAllowed) {
  std::vector<IPAddr> out;
  for (const auto& a : addrs) {
    if (a.size() != 4 && a.size() != 16) continue;
    if (!internalProxyAllowed && !CheckForInternalIp(a)) {
      log::Debug("Invalid internal IP: ", IPText(a));
      break;
    }
    if (auto v4 = ipv4Form(a)) {
      out.emplace_back(v4->begin(), v4->end());
    } else {
      out.push_back(a);
    }
  }
  return out;
}

utils::Result<std::vector<IPAddr>> CheckHostnameValidateIpsWithContext(const std::string& hostname,
                                                                       bool internalProxyAllowed,
                                                                       bool invalidIpV4AddrAllowed,
                                                                       const std::shared_ptr<utils::Context>& ctx,
                                                                       const Resolver& lookupIPAddr) {
  if (!internalProxyAllowed) {
    for (const auto& domain : blacklistedDomains) {
      if (hostname.find(domain) != std::string::npos) {
        log::Debug("Illegal internal Tessvale host");
        return {{}, utils::OtherError(log::Sprintf("The host '%s' invalid.", {log::Arg(hostname)}))};
      }
    }
  }
  auto trace = ctx ? ctx->Values() : nullptr;
  if (trace) trace->SetNow("DNSStartTs");
  // An IPv6 literal keeps its colons: only a bracketed one can carry a port.
  const std::string host = utils::SplitHostPort(hostname).first;

  std::vector<IPAddr> addrs;
  IPAddr literal;
  if (parseLiteral(host, literal)) {
    addrs.push_back(literal);
  } else {
    auto first = lookupIPAddr(host);
    if (first.err) {
      auto second = lookupIPAddr(host);
      if (second.err) return {{}, second.err};
      addrs = std::move(second.value);
    } else {
      addrs = std::move(first.value);
    }
  }
  if (trace) trace->SetNow("DNSDoneTs");
  if (addrs.empty()) {
    log::Debugf("No addrs found for %s", host);
    return {{}, {}};
  }
  std::vector<IPAddr> valid = filterIPs(addrs, internalProxyAllowed);
  if (valid.empty()) {
    std::string list;
    for (const auto& a : addrs) list += (list.empty() ? "" : ", ") + IPText(a);
    std::string msg = log::Sprintf("No valid IPv4 addresses found for '%s' --- Resolved addresses from DNS are [%s]",
                                   {log::Arg(host), log::Arg(list)});
    log::Error(msg);
    if (!invalidIpV4AddrAllowed) return {{}, HostError(host, msg)};
    return {{}, {}};
  }
  return {valid, {}};
}

}  // namespace common::hosts
