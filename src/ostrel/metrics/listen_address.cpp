/*
 * Splits a listen address into host and port, and joins the two again. The bracketed and the plain
 * form are cut apart differently but then pass the same host and port checks, and every failure
 * returns an empty address with an error.
 */
#include "ostrel/metrics/listen_address.h"

#include <algorithm>
#include <cctype>

namespace ostrel {

using common::utils::OtherError;
using R = common::utils::Result<ListenAddress>;

R ParseListenAddress(const std::string& text) {
  if (text.empty()) return {{}, OtherError("the address is empty")};
  ListenAddress a;
  std::string portText;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return {{}, OtherError("missing ']' in address")};
    // For "[::1]:9090" `close` is 4, so the host is "::1" and the port text starts at index 6.
    a.host = text.substr(1, close - 1);
    if (a.host.empty()) return {{}, OtherError("empty IPv6 address in brackets")};
    if (close + 1 >= text.size() || text[close + 1] != ':') return {{}, OtherError("missing port in address")};
    portText = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier one in the host, so "::1:90" is refused
    // below, while ":9090" gives an empty host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return {{}, OtherError("missing port in address")};
    a.host = text.substr(0, colon);
    if (a.host.find(':') != std::string::npos)
      return {{}, OtherError("too many colons in address (an IPv6 address goes in brackets)")};
    portText = text.substr(colon + 1);
  }
  if (a.host.find_first_of("[] \t/") != std::string::npos)
    return {{}, OtherError("invalid character in host \"" + a.host + "\"")};
  if (portText.empty()) return {{}, OtherError("missing port in address")};
  // At most five digits reach stoi, so it can neither throw nor overflow; signs and spaces are
  // refused too.
  if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
    return {{}, OtherError("invalid port \"" + portText + "\"")};
  a.port = std::stoi(portText);
  if (a.port > 65535) return {{}, OtherError("invalid port \"" + portText + "\": above 65535")};
  return {a, {}};
}

std::string ListenAddressText(const ListenAddress& a) {
  const bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

}  // namespace ostrel
