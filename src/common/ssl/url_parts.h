#pragma once
// The pieces of an absolute URL the transport needs, split by hand so that the path and query are
// never re-escaped on the way to the wire.
#include <optional>
#include <string>
#include <utility>

namespace common::ssl {

struct URLParts {
  std::string scheme;     // lower case
  std::string authority;  // host[:port] as written (user info removed)
  std::string host;       // without brackets
  int port = 0;           // explicit or the scheme's default
  std::string rest;       // path, query and fragment as written ("" or starting with '/', '?' or '#')
};

// nullopt when there is no "scheme://".
std::optional<URLParts> SplitURL(const std::string& url);
// "host:port" / "[v6]:port" / "host" -> (host without brackets, port text or "").
std::pair<std::string, std::string> SplitHostPort(const std::string& hostport);
// Adds brackets around an IPv6 literal.
std::string BracketHost(const std::string& host);

}  // namespace common::ssl
