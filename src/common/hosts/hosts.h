#pragma once
// Host validation before a test request: refuses the service's own hosts, resolves the target and keeps
// only public addresses (IPv4 and IPv6) unless internal targets are allowed. Stateless; any thread may
// call it.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/utils/context.h"
#include "common/utils/error.h"

namespace common::hosts {

using IPv4 = std::array<uint8_t, 4>;
// An address as the resolver gives it: 4 bytes (IPv4) or 16 bytes (IPv6).
using IPAddr = std::vector<uint8_t>;

// Domain names tests may never reach, compared as case-sensitive substrings of the host. A setting:
// start-up may replace it before any worker runs.
extern std::vector<std::string> blacklistedDomains;

// A resolver: all addresses (IPv4 and IPv6) of a name in resolver order, or a Dns error. Called on the
// thread that validates the host.
using Resolver = std::function<utils::Result<std::vector<IPAddr>>(const std::string& host)>;
// The system resolver (getaddrinfo).
utils::Result<std::vector<IPAddr>> SystemLookup(const std::string& host);

// The HostError: kind Host, host = the examined host part, text = the message.
utils::Error HostError(const std::string& hostname, const std::string& msg);

// `hostname` is a name, an IPv4 literal or an IPv6 literal (bracketed when it carries a port), with an
// optional ":port". Writes "DNSStartTs"/"DNSDoneTs" into ctx's trace (ctx may be null). The accepted
// addresses come in resolver order: IPv4 ones (IPv4-mapped included) as 4 bytes, IPv6 ones as 16. A
// name (not a literal) is looked up with `lookupIPAddr`, once more when the first lookup fails.
utils::Result<std::vector<IPAddr>> CheckHostnameValidateIpsWithContext(const std::string& hostname,
                                                                       bool internalProxyAllowed,
                                                                       bool invalidIpV4AddrAllowed,
                                                                       const std::shared_ptr<utils::Context>& ctx,
                                                                       const Resolver& lookupIPAddr = SystemLookup);
// The acceptable addresses, stopping at the first internal one unless internal targets are allowed.
std::vector<IPAddr> filterIPs(const std::vector<IPAddr>& addrs, bool internalProxyAllowed);
// True when the address is public, false when internal (loopback, private, link-local, 0.0.0.0).
bool CheckForInternalIp(const IPv4& ip);
// The same for any address: IPv4 as above (also inside an IPv4-mapped or NAT64 address); IPv6 loopback,
// unspecified, link-local, site-local, unique-local and multicast addresses are internal.
bool CheckForInternalIp(const IPAddr& ip);

// "192.0.2.7", "2001:db8::1".
std::string IPText(const IPAddr& ip);
std::string IPText(const IPv4& ip);

}  // namespace common::hosts
