/*
 * Cuts a URL's text at its delimiters, from the scheme to the rest, and leaves the host and port
 * split to the shared utils helper.
 */
#include "common/ssl/url_parts.h"
#include "common/utils/strings.h"
#include "common/utils/url.h"

#include <algorithm>
#include <cctype>

namespace common::ssl {

std::pair<std::string, std::string> SplitHostPort(const std::string& hostport) {
  return utils::SplitHostPort(hostport);
}

std::string BracketHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::optional<URLParts> SplitURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  URLParts p;
  p.scheme = url.substr(0, sep);
  p.scheme = utils::AsciiLower(p.scheme);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  p.rest = end == std::string::npos ? "" : url.substr(end);
  // The last '@' counts, so "u:p@q@h:81" leaves "h:81".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  p.authority = authority;
  auto [host, port] = SplitHostPort(authority);
  p.host = host;
  p.port = p.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // Checked before stoi, which would throw on non-digits or an overflow.
    if (!std::all_of(port.begin(), port.end(), ::isdigit) || port.size() > 5) return std::nullopt;
    p.port = std::stoi(port);
  }
  return p;
}

}  // namespace common::ssl
