#pragma once
// The metrics address, "ADDR:PORT": ADDR a host name, an IPv4 address, a bracketed IPv6 address or
// empty for every interface; PORT 0 to 65535, 0 letting the system choose (the agent logs the port).
#include <string>

#include "common/utils/error.h"

namespace ostrel {

struct ListenAddress {
  std::string host;  // without brackets; "" for every interface
  int port = 0;
};

// The error text says what is wrong with `text`, without repeating it.
common::utils::Result<ListenAddress> ParseListenAddress(const std::string& text);

// "host:port", IPv6 hosts in brackets.
std::string ListenAddressText(const ListenAddress& a);

}  // namespace ostrel
