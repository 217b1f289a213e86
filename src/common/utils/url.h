#pragma once
// URL model and query/form encoding with fixed parsing, escaping and error texts, because the service and
// its tests expect URLs to be split, shown and re-written exactly that way. Written by hand:
// no C++ URL library keeps the raw path beside the decoded one the way the request line needs.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/error.h"

namespace common::utils {

struct URL {
  std::string Scheme;       // lower-cased
  std::string Opaque;       // encoded opaque data ("mailto:x" gives "x"; see ProcessURLForEscapedPath)
  std::string User;         // userinfo as written back: escaped user name [":" escaped password]
  bool HasUser = false;     // an "@" was present (User may then be empty)
  std::string Host;         // host or host:port, unescaped ("[::1]:80" keeps its brackets)
  std::string Path;         // unescaped
  std::string RawPath;      // the encoded path as written, when it differs from the default encoding
  bool OmitHost = false;    // "scheme:/path": no authority was written
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // encoded query, without the "?"
  std::string Fragment;     // unescaped, without the "#"
  std::string RawFragment;  // the encoded fragment as written, when it differs from the default encoding

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the last ":" of Host, or "".
  std::string Port() const;
  // RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The text of the request line: path (or "scheme:" + opaque) and query; "/" for an empty path.
  std::string RequestURI() const;
  // The whole URL written back.
  std::string String() const;
};

// Parses an absolute or relative URL. Failures read `parse "x": invalid URL escape "%zz"`;
// escape failures have kind Url, every other failure kind Other.
Result<URL> ParseURL(std::string_view raw);

// Query parameters and form fields: name to values in the order given.
using Values = std::map<std::string, std::vector<std::string>>;

// Form-urlencoded parsing: pieces split at "&", empty pieces and pieces holding ";" skipped, name and value
// split at the first "=", "+" as blank; a piece with a bad escape is skipped. The first problem met is
// returned beside the values (which hold every good piece).
Result<Values> ParseQuery(std::string_view query);
// "a=1&b=x+y": keys in sorted order, values in their order, QueryEscape'd.
std::string EncodeValues(const Values& v);

// Escapes for a query component: blank as "+", everything but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Escapes for one path segment ("/" escaped too).
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Keeps the path exactly as the test wrote it (escapes and all) when the parsed URL would not write it back
// the same way. `parsed` is ParseURL(raw). Returns the absolute URL to put on the wire: scheme "://"
// [userinfo "@"] host, then the path and query as they go on the request line (no fragment).
std::string ProcessURLForEscapedPath(const URL& parsed, std::string_view raw);
// The same, returning the URL with its opaque form set (for display: String()).
URL ProcessURLForEscapedPathURL(const URL& parsed, std::string_view raw);

// "host:port" / "[v6]:port" / "[v6]" / "host" / a bare IPv6 literal -> (host without brackets, port text
// or ""). Only a single ":" outside brackets separates a port, so "2001:db8::1" is all host.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);
// "192.0.2.7:443", "[2001:db8::1]:443"; without a port the host alone, unbracketed.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace common::utils
